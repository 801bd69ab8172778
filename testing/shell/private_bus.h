#pragma once
// A private D-Bus session bus for a test process with a window. Without a bus address GLib asks
// the X server's session bus, and on a private display there is none: it runs
// `dbus-launch --autolaunch`, which starts a bus tied to the display, and the toolkit and the web
// view then have that bus start an accessibility bus (at-spi-bus-launcher, a second
// dbus-daemon, the registry). On a loaded machine these start-ups, one set per test process,
// were still queued when the page's first load ran out of time, and the buses outlived their
// tests. A bus of our own, started once per process and ended with it, is there at once, and it
// starts nothing on demand (testing/shell/session_bus.conf): the window has no accessibility
// bus at all.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_shell {

// Starts `argv` (found on PATH) as a helper that ends with this process (SIGTERM when it dies),
// its standard streams on /dev/null and descriptor 3 a pipe on which it names itself in a line
// (Xvfb its display, dbus-daemon its address). Gives that line, or "" when none came within 30 s
// (a loaded machine), and the helper's id in `pid` (-1 when it could not be started).
inline std::string start_naming_helper(const std::vector<std::string>& argv, pid_t& pid) {
    pid = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    if (pid > 0) {
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(fds[0]);
    return line;
}

// Starts a session bus (dbus-daemon) for this process and points DBUS_SESSION_BUS_ADDRESS at it;
// false when it did not give its address within 30 s. The bus gets SIGTERM when this process ends.
inline bool start_private_session_bus() {
    pid_t pid = -1;
    const std::string address = start_naming_helper(
        {"dbus-daemon", "--config-file=" + GLISSO_SOURCE_DIR + "/testing/shell/session_bus.conf", "--nofork", "--nopidfile",
         "--print-address=3"},
        pid);
    if (address.empty()) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
}

// The process's windows without an accessibility bus, on a session bus of their own: once per
// process, before the toolkit starts.
inline bool use_private_session_bus() {
    static const bool started = [] {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        return start_private_session_bus();
    }();
    return started;
}

}  // namespace testing_shell
