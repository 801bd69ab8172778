#include "launcher/src/install/fs_steps.h"
#include "common/sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/make_folders.h"
#include "common/remove_tree.h"
#include "launcher/src/install/file_io.h"

namespace launcher::installer {

namespace fs = std::filesystem;

common::Result<void> FsSteps::rename_no_replace(const fs::path& from, const fs::path& to) {
    if (common::sys::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return std::unexpected(common::Error::from_errno(err));
    // A file system without the no-replace flag: look first, then rename. Only this launcher
    // works in these folders while an install runs, so nothing can slip in between.
    struct stat st {};
    if (common::sys::lstat(to.c_str(), &st) == 0) return std::unexpected(common::Error::from_errno(EEXIST));
    if (common::sys::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<void> FsSteps::rename_replace(const fs::path& from, const fs::path& to) {
    if (common::sys::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<void> FsSteps::remove_tree(const fs::path& path) {
    std::error_code ec;
    common::sys::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
    return {};
}

common::Result<void> FsSteps::create_folders(const fs::path& path) {
    std::error_code ec;
    common::make_folders(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

common::Result<void> FsSteps::create_empty_file(const fs::path& path) {
    // Only a plain file of ours is truncated. Anything else at the name gives way first: a link
    // would have its target truncated, a second name would empty another file, a FIFO would hold
    // the open.
    struct stat st {};
    if (common::sys::lstat(path.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        int dir = common::sys::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return std::unexpected(common::Error::last_os_error());
        common::Fd owned_dir(dir);
        auto removed = common::remove_entry_at(dir, path.filename().native());
        if (!removed && !removed.error().is_not_found()) return removed;
    }
    // O_NOFOLLOW and O_NONBLOCK hold should something take the name again meanwhile.
    int fd = common::sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    ::close(fd);
    return {};
}

common::Result<void> FsSteps::sync_disk(const fs::path& folder) {
    common::Fd dir(common::sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(common::Error::last_os_error());
    if (common::sys::syncfs(dir.get()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

FsSteps& real_fs_steps() {
    static FsSteps* steps = new FsSteps();  // never destroyed: installs may run until exit
    return *steps;
}

}  // namespace launcher::installer
