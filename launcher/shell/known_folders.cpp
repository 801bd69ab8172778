/*
 * Finds the user's local data folder from XDG_DATA_HOME or HOME, and the running executable's
 * folder from the /proc/self/exe link, each as a path or a failure text.
 */
#include "launcher/shell/known_folders.h"

#include <cstdlib>
#include <system_error>

#include "common/error.h"

namespace shell {

std::expected<std::filesystem::path, std::string> local_data_dir() {
    // A relative XDG_DATA_HOME is ignored, and an empty HOME counts as unset.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / ".local" / "share";
    return std::unexpected("the local data folder cannot be determined: neither XDG_DATA_HOME nor HOME is set");
}

std::expected<std::filesystem::path, std::string> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(common::os_error_text(ec.value()));
    return exe.parent_path();
}

}  // namespace shell
