/*
 * Finds the running executable's folder by reading the /proc/self/exe link, and reports a failure
 * as the OS error's message and number.
 */
#include "launcher/shell/executable_dir.h"

#include <system_error>

namespace shell {

std::expected<std::filesystem::path, std::string> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return exe.parent_path();
}

}  // namespace shell
