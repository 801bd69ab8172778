#pragma once
// The folders the shell finds for the application: the user's local data folder (the Linux
// mapping of LocalAppData) and the folder of the running executable (the resource folder).

#include <expected>
#include <filesystem>
#include <string>

namespace shell {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; neither gives the
// failure text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_data_dir();

// The directory of readlink("/proc/self/exe"); the failure is the OS error's display text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace shell
