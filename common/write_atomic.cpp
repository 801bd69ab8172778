#include "common/write_atomic.h"

#include <fcntl.h>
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
    Fd file = TRY(Fd::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, permissions));
    // A temporary left behind by an earlier failure keeps its old mode; a secret must not be
    // readable by others even for a moment, so the mode is set before any byte is written.
    if (mode == FileMode::Credential && ::fchmod(file.get(), 0600) != 0)
        return std::unexpected(Error::last_os_error());
    TRY_VOID(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return std::unexpected(Error::last_os_error());
    TRY_VOID(file.close());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os_error());
    return sync_folder(folder);
}

}  // namespace common
