#pragma once
// A private X server (Xvfb) for tests that send input or read pixels: the pointer, the keyboard
// focus and the screen of the shared test display belong to every test running at the same
// time. Started once per process; DISPLAY points at it afterwards, so GTK and the X tools the
// test runs use it. The server ends with the process (it gets SIGTERM when this process dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/shell/private_bus.h"

namespace testing_shell {

// The screen of the private servers of this process, as Xvfb takes it ("WIDTHxHEIGHTxDEPTH"); set
// by the first use_private_display().
inline std::string& private_screen() {
    static std::string screen = "1280x1024x24";
    return screen;
}

// Whether a client can open display `name` and talk to its server: a connection alone is taken
// by the kernel before the server is ready to serve it.
inline bool serves_clients(const std::string& name) {
    const std::string command = "DISPLAY=" + name + " xdotool getdisplaygeometry >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Starts one Xvfb on display `display` and gives its number once a client has been served on it;
// empty when it does not come up (the number is taken, or 30 s pass on a loaded machine) or ends
// before it served a client.
inline std::string start_private_server(int display) {
    const std::string name = ":" + std::to_string(display);
    // -noreset: a server resets itself when its last client leaves, which the readiness check
    // below does, and the reset would run while the test's first client connects.
    pid_t pid = -1;
    const std::string number = start_naming_helper({"Xvfb", name, "-displayfd", "3", "-screen", "0", private_screen(),
                                                    "-nolisten", "tcp", "-noreset"},
                                                   pid);
    if (pid < 0) return {};
    // The server names its display once it listens, before it serves anyone; a server that named
    // its display and then fell over or never answered would fail every client of the test (a
    // loaded run saw GTK find no display half a second after a bare connection had been taken):
    // the display is handed out once a real client has been served, and otherwise another is
    // started.
    if (!number.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (serves_clients(":" + number)) return number;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return {};
}

// Starts a new private server and points DISPLAY at it; false when none came up.
inline bool start_new_private_display() {
    // Numbers spread by the process id, not the lowest free one: a server of a test that just
    // ended still removes its socket and lock as it goes, and a new server on the same number
    // could lose its socket to that clean-up.
    static int attempt = 0;
    for (const int last = attempt + 5; attempt < last; ++attempt) {
        const int display = 1000 + (static_cast<int>(::getpid()) * 131 + attempt * 7919) % 30000;
        const std::string number = start_private_server(display);
        if (number.empty()) {
            ::fprintf(stderr, "private display :%d did not come up\n", display);
            continue;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ++attempt;
        return true;
    }
    return false;
}

// The first call of the process starts the server with `screen`, and the session bus of the
// process's windows; later calls give their outcome.
inline bool use_private_display(const std::string& screen = "1280x1024x24") {
    static const bool started = [&] {
        private_screen() = screen;
        return use_private_session_bus() && start_new_private_display();
    }();
    return started;
}

}  // namespace testing_shell
