#pragma once
// A window manager (Debian's openbox) on the test's private X server, for tests of what only a
// window manager does: minimising, maximising, moving by a drag and enforcing the size hints.
// Started once per process after the private display; it ends with the process.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace testing_shell {

inline bool use_window_manager() {
    static const bool started = [] {
        if (!use_private_display()) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return false;
        // Running once it has named itself on the root window.
        for (int i = 0; i < 300; ++i) {  // up to 30 s on a loaded machine
            auto check = command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
            if (check && check->find("window id") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }();
    return started;
}

}  // namespace testing_shell
