#include "launcher/src/app/paths.h"

#include <sys/stat.h>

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
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace launcher
