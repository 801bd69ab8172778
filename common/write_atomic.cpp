#include "common/write_atomic.h"
#include "common/sys.h"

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
#include "common/make_folders.h"
#include "common/remove_tree.h"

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
    if (common::sys::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(Error::last_os_error());
    return {};
}

using Clock = std::chrono::steady_clock;

Error busy(const std::string& target, std::chrono::milliseconds waited) {
    return Error(fmt::format("gave up after {} ms waiting for another writer of {}; not written", waited.count(), target));
}

// Takes the advisory lock, waiting until `deadline` at most.
Result<void> lock_until(int fd, Clock::time_point deadline, const std::string& target, std::chrono::milliseconds wait) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (common::sys::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(Error::last_os_error());
        if (Clock::now() >= deadline) return std::unexpected(busy(target, wait));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `temporary` still names the file open as `fd`. A name that is gone is no; a look the
// system refused (an I/O error, no memory) is its error: no proof of another hand at work.
Result<bool> still_named(int fd, const std::string& temporary) {
    struct stat opened{};
    struct stat named{};
    if (common::sys::fstat(fd, &opened) != 0) return std::unexpected(Error::last_os_error());
    if (common::sys::lstat(temporary.c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(Error::last_os_error());
    }
    return same_file(opened, named);
}

// Clears the temporary's name of what stands there. Only a writer of ours can hold a temporary
// (a file of one name, locked): its lock is waited for, and the name is then free or, when the
// writer stopped before its rename, leads to a file nobody will finish, which goes. Anything
// else there (a link, a folder, a FIFO, a socket, a device, a second name of another file) could
// block the open or carry the bytes elsewhere: it loses its name, and is never opened for writing
// or followed, so what a link points to stays as it is.
Result<void> clear_temporary_name(const std::filesystem::path& folder, const std::string& temporary,
                                  Clock::time_point deadline, const std::string& target, std::chrono::milliseconds wait) {
    struct stat named{};
    if (common::sys::lstat(temporary.c_str(), &named) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(Error::last_os_error());
    }
    if (S_ISREG(named.st_mode) && named.st_nlink == 1) {
        auto opened = Fd::open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (opened) {
            struct stat now{};
            if (common::sys::fstat(opened->get(), &now) != 0) return std::unexpected(Error::last_os_error());
            if (!same_file(now, named)) return {};  // replaced meanwhile: looked at again
            TRY_VOID(lock_until(opened->get(), deadline, target, wait));
            if (TRY(still_named(opened->get(), temporary)) && common::sys::unlink(temporary.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(Error::last_os_error());
            return {};
        }
        if (opened.error().is_not_found()) return {};
        // Our writers can always open their own temporaries: one that cannot be opened is none of
        // theirs, and goes like anything else below.
        if (opened.error().os_code() != EACCES) return std::unexpected(opened.error());
    }
    Fd dir = TRY(Fd::open(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY));
    auto removed = remove_entry_at(dir.get(), std::filesystem::path(temporary).filename().native());
    if (!removed && !removed.error().is_not_found())
        return std::unexpected(Error(fmt::format("{} is in the way and cannot be removed: {}; not written", temporary,
                                                 removed.error().text()),
                                     removed.error().os_code()));
    return {};
}

// Creates the temporary file anew, as this writer's own, and takes its lock. It is never an
// existing file: whatever stands at the name is cleared first. Between the create and the lock
// another writer may judge the new file stale and remove it; the name is then looked at again.
Result<Fd> create_locked_temporary(const std::filesystem::path& folder, const std::string& temporary,
                                   mode_t permissions, Clock::time_point deadline, const std::string& target,
                                   std::chrono::milliseconds wait) {
    for (;;) {
        auto created = Fd::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, permissions);
        if (created) {
            TRY_VOID(lock_until(created->get(), deadline, target, wait));
            if (TRY(still_named(created->get(), temporary))) return std::move(*created);
        } else if (created.error().os_code() != EEXIST) {
            return std::unexpected(created.error());
        } else {
            TRY_VOID(clear_temporary_name(folder, temporary, deadline, target, wait));
        }
        if (Clock::now() >= deadline) return std::unexpected(busy(target, wait));
    }
}

// Everything from the locked new temporary up to its rename over the target. The name is looked
// at once more before the rename: should another hand have put something else there, that is not
// renamed over the target.
Result<void> fill_and_rename(const Fd& file, const std::string& temporary, const std::filesystem::path& target,
                             std::string_view bytes) {
    TRY_VOID(write_all(file.get(), bytes));
    if (common::sys::fsync(file.get()) != 0) return std::unexpected(Error::last_os_error());
    if (!TRY(still_named(file.get(), temporary)))
        return std::unexpected(Error(fmt::format("{} was replaced while it was written; not written", temporary)));
    if (common::sys::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os_error());
    return {};
}

// A write that failed (a full disk, a target that is a folder) takes its temporary away: a file
// that nobody will ever read must not stay beside the target. Done while the lock is still held
// and only while the name still leads to the locked file, so another writer's temporary is never
// removed; a writer waiting for the lock on the removed file finds its name gone and starts anew.
void remove_own_temporary(const Fd& file, const std::string& temporary) {
    if (still_named(file.get(), temporary).value_or(false)) common::sys::unlink(temporary.c_str());
}

}  // namespace

Result<void> remove_stale_temporary(const std::filesystem::path& target, std::chrono::milliseconds lock_wait) {
    const auto deadline = Clock::now() + lock_wait;
    std::unique_lock writers(path_mutex(target), std::defer_lock);
    if (!writers.try_lock_until(deadline)) return std::unexpected(busy(target.native(), lock_wait));
    auto cleared = clear_temporary_name(target.parent_path(), target.native() + ".tmp", deadline, target.native(), lock_wait);
    if (!cleared && (cleared.error().is_not_found() || cleared.error().os_code() == ENOTDIR)) return {};
    return cleared;
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    return write_atomic(target, bytes, mode, kWriterWait);
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode,
                          std::chrono::milliseconds lock_wait) {
    const auto deadline = Clock::now() + lock_wait;
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        make_folders(folder, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
    }

    std::unique_lock writers(path_mutex(target), std::defer_lock);
    if (!writers.try_lock_until(deadline)) return std::unexpected(busy(target.native(), lock_wait));
    const std::string temporary = target.native() + ".tmp";
    const mode_t permissions = mode == FileMode::Credential ? 0600 : 0644;
    // The lock lives as long as `file`: through the write, the fsync, the rename and the folder's
    // fsync, so the next writer starts only once this content is durable under the target name.
    // Created anew, a credential's temporary is owner-only from its first byte.
    Fd file = TRY(create_locked_temporary(folder, temporary, permissions, deadline, target.native(), lock_wait));
    if (auto filled = fill_and_rename(file, temporary, target, bytes); !filled) {
        remove_own_temporary(file, temporary);
        return filled;
    }
    TRY_VOID(sync_folder(folder));
    return file.close();
}

}  // namespace common
