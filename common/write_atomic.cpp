#include "common/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/fd.h"

namespace common {
namespace {

// One mutex per target path for the whole process. Entries are never removed: a process writes
// a handful of distinct files, and a mutex that outlives its last writer costs nothing.
std::mutex& path_mutex(const std::filesystem::path& target) {
    static auto* table_lock = new std::mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(target, ec);
    if (ec) key = target;
    std::lock_guard lock(*table_lock);
    auto& slot = (*table)[key.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    const std::string name = folder.empty() ? std::string(".") : folder.native();
    Fd dir = TRY(Fd::open(name, O_RDONLY | O_DIRECTORY));
    // Some file systems cannot sync a folder; the rename itself has happened, so that is no failure.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(Error::last_os_error());
    return {};
}

// Opens the temporary file and takes its lock. The file is opened without truncating it, since
// another process may be filling it; once the lock is ours the name must still lead to the locked
// file: a writer that held the lock before may have renamed it over the target meanwhile (the
// lock is then on the target's new content) or a crash-recovery may have removed it.
Result<Fd> open_locked_temporary(const std::string& temporary, mode_t permissions) {
    for (;;) {
        Fd file = TRY(Fd::open(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW, permissions));
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(Error::last_os_error());
        }
        struct stat opened{};
        struct stat named{};
        if (::fstat(file.get(), &opened) != 0) return std::unexpected(Error::last_os_error());
        if (::lstat(temporary.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(Error::last_os_error());
        }
        if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) return file;
    }
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
    }

    std::lock_guard writers(path_mutex(target));
    const std::string temporary = target.native() + ".tmp";
    const mode_t permissions = mode == FileMode::Credential ? 0600 : 0644;
    // The lock lives as long as `file`: through the write, the fsync, the rename and the folder's
    // fsync, so the next writer starts only once this content is durable under the target name.
    Fd file = TRY(open_locked_temporary(temporary, permissions));
    // A temporary left behind by an earlier failure keeps its old mode; a secret must not be
    // readable by others even for a moment, so the mode is set before any byte is written.
    if (mode == FileMode::Credential && ::fchmod(file.get(), 0600) != 0)
        return std::unexpected(Error::last_os_error());
    if (::ftruncate(file.get(), 0) != 0) return std::unexpected(Error::last_os_error());
    TRY_VOID(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return std::unexpected(Error::last_os_error());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os_error());
    TRY_VOID(sync_folder(folder));
    return file.close();
}

}  // namespace common
