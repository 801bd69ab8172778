#pragma once
// One launcher per data folder. The first takes a lock in the data folder and holds it until it
// ends; a second start finds the lock taken, asks the running launcher to bring its window
// forward and ends before it touches anything (no log rotation, no install beside the first).
// The request travels on a local socket named after the data folder, answered only for the same
// user.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace launcher {

// The lock file in the data folder.
inline constexpr std::string_view instance_lock_name = "launcher.lock";

enum class InstanceRole {
    First,    // this process holds the lock for the rest of its life
    Second,   // another process holds it
};

// Takes the data folder's lock (creating the folder), without waiting. The lock is released only
// when the process ends; children started later do not inherit it. Fails when the lock file
// cannot be opened or locked for another reason than its holder.
[[nodiscard]] std::expected<InstanceRole, std::string> take_instance_lock(const std::filesystem::path& app_dir);

// The local socket address that the first launcher of `app_dir` listens on (an abstract name).
[[nodiscard]] std::string instance_socket_name(const std::filesystem::path& app_dir);

// Answers requests of later starts by calling `show` (on a detached thread of its own). Fails
// when the address cannot be taken (then a later start cannot bring the window forward).
[[nodiscard]] std::expected<void, std::string> serve_show_requests(const std::filesystem::path& app_dir,
                                                                   std::function<void()> show);

// Asks the launcher that holds the lock of `app_dir` to bring its window forward. Fails when
// none answers.
[[nodiscard]] std::expected<void, std::string> ask_to_show(const std::filesystem::path& app_dir);

}  // namespace launcher
