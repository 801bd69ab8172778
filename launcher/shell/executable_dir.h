#pragma once
// The folder of the running executable (the shell's resource folder).

#include <expected>
#include <filesystem>
#include <string>

namespace shell {

// The directory of readlink("/proc/self/exe"); the failure is the OS error's display text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace shell
