#pragma once
// A private X server (Xvfb) for tests that send input or read pixels: the pointer, the keyboard
// focus and the screen of the shared test display belong to every test running at the same
// time. Started once per process; DISPLAY points at it afterwards, so GTK and the X tools the
// test runs use it. The server ends with the process (it gets SIGTERM when this process dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_shell {

// Starts one Xvfb on display `display` and gives its number once a client can connect to it;
// empty when it does not come up (the number is taken, or 30 s pass on a loaded machine) or does
// not take connections.
inline std::string start_private_server(int display) {
    const std::string name = ":" + std::to_string(display);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                 "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // A server that named its display but takes no connection would fail every client of the
    // test (a loaded run once saw a window manager find no display): another is started.
    if (!number.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + number;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (answers) return number;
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

inline bool use_private_display() {
    static const bool started = start_new_private_display();
    return started;
}

}  // namespace testing_shell
