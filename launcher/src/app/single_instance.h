#pragma once
// One launcher per data folder. The first takes a lock in the data folder and holds it until it
// ends; a second start finds the lock taken, asks the running launcher to bring its window
// forward and ends before it touches anything (no log rotation, no install beside the first).
// The request travels on a local socket file in the data folder: only its owner may connect to
// it, and each side checks that the other runs as the same user, so that another local user can
// neither ask nor answer in the player's launcher's place.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace launcher {

// The lock file and the socket file in the data folder.
inline constexpr std::string_view instance_lock_name = "launcher.lock";
inline constexpr std::string_view instance_socket_name = "launcher.sock";

enum class InstanceRole {
    First,    // this process holds the lock for the rest of its life
    Second,   // another process holds it
};

// Why the lock could not be taken: the step and the system's error code.
struct InstanceLockFailure {
    enum class Step {
        MakeFolder,  // the data folder (or a folder on its way) cannot be made
        OpenLock,    // the lock file cannot be opened or locked in it
    };
    Step step;
    std::filesystem::path path;  // the data folder, or the lock file
    int os_code;
    // "<path>: <the system's message> (os error N)"
    [[nodiscard]] std::string text() const;
};

// Takes the data folder's lock (creating the folder), without waiting. The lock is released only
// when the process ends; children started later do not inherit it. Fails when the folder cannot
// be made, or the lock file cannot be opened or locked for another reason than its holder (a
// folder or a link in its place: a link is not followed).
[[nodiscard]] std::expected<InstanceRole, InstanceLockFailure> take_instance_lock(const std::filesystem::path& app_dir);

// How long a connection to the socket has to send its request before it is hung up on.
inline constexpr std::chrono::milliseconds show_request_limit{2000};

// Answers requests of later starts by calling `show`, on a detached thread of its own that
// serves every connection at once (a connection that stays silent holds up no other and is hung
// up on after `request_limit`). Call only while holding the lock: it replaces whatever is at the
// socket's name. Fails when the socket cannot be made (then a later start cannot bring the window
// forward).
[[nodiscard]] std::expected<void, std::string> serve_show_requests(
    const std::filesystem::path& app_dir, std::function<void()> show,
    std::chrono::milliseconds request_limit = show_request_limit);

// How long a second start waits for the first launcher to serve its socket, while the first holds
// the lock but is still starting (its settings read from a slow disk): far above a slow start.
inline constexpr std::chrono::milliseconds first_start_wait{60'000};

// Asks the launcher that holds the lock of `app_dir` to bring its window forward; waits up to a
// few seconds for the answer. While the lock is held but its socket not yet served, waits for the
// socket (woken when it appears in the folder) up to `socket_wait`, and calls `waiting` once as
// that wait begins. Fails when none answers, when the lock's holder ends without serving, or when
// the socket is served by another user (who is then told nothing).
[[nodiscard]] std::expected<void, std::string> ask_to_show(const std::filesystem::path& app_dir,
                                                           std::chrono::milliseconds socket_wait = first_start_wait,
                                                           const std::function<void()>& waiting = {});

}  // namespace launcher
