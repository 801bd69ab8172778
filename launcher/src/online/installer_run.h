#pragma once
// Starting the verified installer of a launcher update. The exact bytes whose signature was
// checked are written to a new private folder (mode 0700) as an executable nobody else can
// swap, and started from there with an argument array. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace launcher::online {

// The name of every update folder: the prefix, then six letters or digits of mkdtemp.
inline constexpr std::string_view update_folder_prefix = "tandro-hq-update-";

// How long an update folder must have been left alone (nothing in it changed) before it counts
// as left behind. While its download runs, its installer file grows at least every 30 s (a
// download that brings nothing for that long is ended), and its installer, started right after
// the download, is done within minutes; an hour is far above both, and a folder left behind
// still goes at the next start after that.
inline constexpr std::chrono::minutes stale_update_age{60};

// Removes the update folders that earlier runs left in `temp_dir` (a download stopped half-way,
// an installer that has long finished): only folders by that name, owned by this user, in which
// nothing changed for `min_age` before `now`. Links are never followed: a link by that name is
// no folder of ours and stays, and a folder goes without what links in it lead to. Best effort:
// what cannot be looked at or removed stays. Returns how many folders were removed. Blocking.
std::size_t remove_stale_update_folders(const std::filesystem::path& temp_dir,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds min_age = stale_update_age);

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
