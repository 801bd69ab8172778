#pragma once
// Starting the verified installer of a launcher update. The exact bytes whose signature was
// checked are written to a new private folder (mode 0700) as an executable nobody else can
// swap, and started from there with an argument array. Any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace launcher::online {

// Writes `bytes` to "<new private folder>/installer" (0700, never an existing file) and starts
// it with `args` in a session of its own, stdin from the null device. Does not wait.
[[nodiscard]] common::Result<std::filesystem::path> start_installer(std::span<const std::uint8_t> bytes,
                                                                     const std::vector<std::string>& args);

}  // namespace launcher::online
