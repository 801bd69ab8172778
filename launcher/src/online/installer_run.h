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
#include "common/fd.h"

namespace launcher::online {

// A new private folder (mode 0700) holding a new empty file "installer" (0700) open for writing.
struct PrivateInstaller {
    std::filesystem::path folder;
    std::filesystem::path program;
    common::Fd fd;
};
[[nodiscard]] common::Result<PrivateInstaller> create_private_installer();

// Starts `program` with `args` in a session of its own, stdin from the null device. Does not wait.
[[nodiscard]] common::Result<void> spawn_installer(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args);

// Writes `bytes` to a new private installer file and starts it as spawn_installer does.
[[nodiscard]] common::Result<std::filesystem::path> start_installer(std::span<const std::uint8_t> bytes,
                                                                     const std::vector<std::string>& args);

}  // namespace launcher::online
