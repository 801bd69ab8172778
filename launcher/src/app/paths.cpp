/*
 * Builds fixed paths below the data folder by plain joins, and asks the system through stat,
 * following links, whether a path names a regular file.
 */
#include "launcher/src/app/paths.h"
#include "common/sys.h"

#include <sys/stat.h>

#include <cerrno>

namespace launcher {

std::filesystem::path dolphin_exe_path(const std::filesystem::path& app_dir) {
    return app_dir / "dolphin" / "Glisso_Dolphin.exe";
}

std::filesystem::path pelko_python_path(const std::filesystem::path& app_dir) {
    return app_dir / "pelko" / "python" / "python.exe";
}

std::filesystem::path user_json_path(const std::filesystem::path& app_dir) {
    return app_dir / "dolphin" / "User" / "Glisso" / "user.json";
}

bool is_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return common::sys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

common::Result<FileKind> file_kind(const std::filesystem::path& path) {
    struct stat st{};
    if (common::sys::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
    const int code = errno;
    // ENOTDIR also means absent: some part of the path is not a folder, so nothing can be there;
    // any other errno becomes an error.
    if (code == ENOENT || code == ENOTDIR) return FileKind::Absent;
    return std::unexpected(common::Error::from_errno(code));
}

}  // namespace launcher
