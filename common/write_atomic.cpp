#include "common/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"

namespace common {
namespace {

// One mutex per target path for the whole process. Entries are never removed: a process writes
// a handful of distinct files, and a mutex that outlives its last writer costs nothing.
std::timed_mutex& path_mutex(const std::filesystem::path& target) {
    static auto* table_lock = new std::mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<std::timed_mutex>>;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(target, ec);
    if (ec) key = target;
    std::lock_guard lock(*table_lock);
    auto& slot = (*table)[key.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    return *slot;
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    const std::string name = folder.empty() ? std::string(".") : folder.native();
    Fd dir = TRY(Fd::open(name, O_RDONLY | O_DIRECTORY));
    // Some file systems cannot sync a folder; the rename itself has happened, so that is no failure.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(Error::last_os_error());
    return {};
}

using Clock = std::chrono::steady_clock;

Error busy(const std::string& target, std::chrono::milliseconds waited) {
    return Error(fmt::format("gave up after {} ms waiting for another writer of {}; not written", waited.count(), target));
}

// The temporary must be a file of its own: anything else would block the open (a FIFO), or
// carry the bytes elsewhere (a device, a second name of another file).
Result<void> check_temporary(const std::string& temporary, const struct stat& opened) {
    if (!S_ISREG(opened.st_mode)) return std::unexpected(Error(fmt::format("{} is not a regular file; not written", temporary)));
    if (opened.st_nlink > 1)
        return std::unexpected(Error(fmt::format("{} is also another file's name; not written", temporary)));
    return {};
}

// Takes the advisory lock, waiting until `deadline` at most.
Result<void> lock_until(int fd, Clock::time_point deadline, const std::string& target, std::chrono::milliseconds wait) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(Error::last_os_error());
        if (Clock::now() >= deadline) return std::unexpected(busy(target, wait));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Opens the temporary file and takes its lock. The file is opened without truncating it, since
// another process may be filling it; once the lock is ours the name must still lead to the locked
// file: a writer that held the lock before may have renamed it over the target meanwhile (the
// lock is then on the target's new content) or a crash-recovery may have removed it.
Result<Fd> open_locked_temporary(const std::string& temporary, mode_t permissions, Clock::time_point deadline,
                                 const std::string& target, std::chrono::milliseconds wait) {
    for (;;) {
        auto opened_file = Fd::open(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, permissions);
        if (!opened_file) {
            // A FIFO without a reader (or a socket) is refused by the non-blocking open itself.
            if (opened_file.error().os_code() == ENXIO)
                return std::unexpected(Error(fmt::format("{} is not a regular file; not written", temporary)));
            return std::unexpected(opened_file.error());
        }
        Fd file = std::move(*opened_file);
        struct stat opened{};
        if (::fstat(file.get(), &opened) != 0) return std::unexpected(Error::last_os_error());
        TRY_VOID(check_temporary(temporary, opened));
        TRY_VOID(lock_until(file.get(), deadline, target, wait));
        struct stat named{};
        if (::fstat(file.get(), &opened) != 0) return std::unexpected(Error::last_os_error());
        if (::lstat(temporary.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(Error::last_os_error());
        }
        if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            TRY_VOID(check_temporary(temporary, opened));  // a link made while we waited
            return file;
        }
    }
}

// Everything from the locked, still empty or stale temporary up to its rename over the target.
Result<void> fill_and_rename(const Fd& file, const std::string& temporary, const std::filesystem::path& target,
                             std::string_view bytes, FileMode mode) {
    // A temporary left behind by an earlier failure keeps its old mode; a secret must not be
    // readable by others even for a moment, so the mode is set before any byte is written.
    if (mode == FileMode::Credential && ::fchmod(file.get(), 0600) != 0)
        return std::unexpected(Error::last_os_error());
    if (::ftruncate(file.get(), 0) != 0) return std::unexpected(Error::last_os_error());
    TRY_VOID(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return std::unexpected(Error::last_os_error());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os_error());
    return {};
}

// A write that failed (a full disk, a target that is a folder) takes its temporary away: a file
// that nobody will ever read must not stay beside the target. Done while the lock is still held
// and only while the name still leads to the locked file, so another writer's temporary is never
// removed; a writer waiting for the lock on the removed file finds its name gone and starts anew.
void remove_own_temporary(const Fd& file, const std::string& temporary) {
    struct stat opened{};
    struct stat named{};
    if (::fstat(file.get(), &opened) != 0 || ::lstat(temporary.c_str(), &named) != 0) return;
    if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) ::unlink(temporary.c_str());
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    return write_atomic(target, bytes, mode, kWriterWait);
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode,
                          std::chrono::milliseconds lock_wait) {
    const auto deadline = Clock::now() + lock_wait;
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
    }

    std::unique_lock writers(path_mutex(target), std::defer_lock);
    if (!writers.try_lock_until(deadline)) return std::unexpected(busy(target.native(), lock_wait));
    const std::string temporary = target.native() + ".tmp";
    const mode_t permissions = mode == FileMode::Credential ? 0600 : 0644;
    // The lock lives as long as `file`: through the write, the fsync, the rename and the folder's
    // fsync, so the next writer starts only once this content is durable under the target name.
    Fd file = TRY(open_locked_temporary(temporary, permissions, deadline, target.native(), lock_wait));
    if (auto filled = fill_and_rename(file, temporary, target, bytes, mode); !filled) {
        remove_own_temporary(file, temporary);
        return filled;
    }
    TRY_VOID(sync_folder(folder));
    return file.close();
}

}  // namespace common
