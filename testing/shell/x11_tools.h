#pragma once
// The X11 command-line tools the shell's window tests read the real window with (xwininfo,
// xprop, xdotool, ImageMagick's import), run on the test's display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

extern char** environ;

namespace testing_shell {

// The standard output of a command line (test-made, no outside input), or none on failure. A
// command that has not ended within `limit` (an X tool waits for its server without end, and
// a test waiting on it would hang to the test runner's timeout with nothing said) is killed
// with everything it started, and named on stderr.
inline std::optional<std::string> command_output(const std::string& command,
                                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawnattr_init(&attributes);
    // A group of its own, so that whatever the command started is stopped with it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) continue;  // EINTR: the deadline is checked again
        if (ready == 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ended = true;  // end of output: the command (and all it started) closed it
            break;
        }
    }
    ::close(fds[0]);
    // The command's end, within the same limit (its output may end before it does).
    int status = 0;
    pid_t reaped = 0;
    while (ended && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(10'000);
    if (reaped == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::optional(out) : std::nullopt;
    if (reaped < 0) return std::nullopt;  // not ours to wait for any more
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::fprintf(stderr, "`%s` did not end within %lld s: stopped\n", command.c_str(),
              static_cast<long long>(limit.count()));
    return std::nullopt;
}

// A number after `label` in text such as xwininfo's "  Width: 960".
inline std::optional<int> number_after(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    at += label.size();
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = at;
    if (end < text.size() && text[end] == '-') ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return std::nullopt;
    return std::stoi(text.substr(at, end - at));
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<Geometry> window_geometry(std::uint64_t window) {
    auto info = command_output("xwininfo -id " + std::to_string(window));
    if (!info) return std::nullopt;
    auto x = number_after(*info, "Absolute upper-left X:"), y = number_after(*info, "Absolute upper-left Y:");
    auto w = number_after(*info, "Width:"), h = number_after(*info, "Height:");
    if (!x || !y || !w || !h) return std::nullopt;
    return Geometry{*x, *y, *w, *h};
}

inline std::optional<Geometry> screen_geometry() {
    auto info = command_output("xwininfo -root");
    if (!info) return std::nullopt;
    auto w = number_after(*info, "Width:"), h = number_after(*info, "Height:");
    if (!w || !h) return std::nullopt;
    return Geometry{0, 0, *w, *h};
}

}  // namespace testing_shell
