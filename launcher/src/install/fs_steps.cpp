#include "launcher/src/install/fs_steps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/src/install/file_io.h"

namespace launcher::installer {

namespace fs = std::filesystem;

common::Result<void> FsSteps::rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return std::unexpected(common::Error::from_errno(err));
    // A file system without the no-replace flag: look first, then rename. Only this launcher
    // works in these folders while an install runs, so nothing can slip in between.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(common::Error::from_errno(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<void> FsSteps::rename_replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<void> FsSteps::remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
    return {};
}

common::Result<void> FsSteps::create_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

common::Result<void> FsSteps::create_empty_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    ::close(fd);
    return {};
}

FsSteps& real_fs_steps() {
    static FsSteps* steps = new FsSteps();  // never destroyed: installs may run until exit
    return *steps;
}

}  // namespace launcher::installer
