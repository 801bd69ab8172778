#pragma once
// A window manager (Debian's openbox) on the test's private X server, for tests of what only a
// window manager does: minimising, maximising, moving by a drag and enforcing the size hints.
// Started once per process after the private display; it ends with the process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace testing_shell {

// Starts openbox on the current display and waits until it runs; false when it ended first or
// did not name itself within 60 s.
inline bool start_window_manager() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    // Running once it has named itself on the root window.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        auto check = command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
        if (check && check->find("window id") != std::string::npos) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::fprintf(stderr, "openbox ended (status %d) on %s\n", status, std::getenv("DISPLAY"));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::fprintf(stderr, "openbox did not start on %s within 60 s\n", std::getenv("DISPLAY"));
    return false;
}

// The first call of the process starts the server with `screen` (unless the process has its
// private display already); later calls give the outcome.
inline bool use_window_manager(const std::string& screen = "1280x1024x24") {
    static const bool started = [&] {
        if (!use_private_display(screen)) return false;
        // A loaded run once saw openbox find no display on a server that had just answered: the
        // next try gets a server of its own.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0 && !start_new_private_display()) return false;
            if (start_window_manager()) return true;
        }
        return false;
    }();
    return started;
}

}  // namespace testing_shell
