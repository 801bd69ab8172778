#pragma once
// A scenario run where every DNS query goes unanswered, for tests of name-resolution limits.
//
// run_with_silent_dns forks; the child enters a network and a mount namespace of its own (inside
// a user namespace of its own when it is not privileged enough without one), brings its loopback
// interface up, binds a UDP socket at 127.0.0.1:53 that never reads, and bind-mounts over
// /etc/resolv.conf a file that sends every query there and lets the system's resolver wait 30
// seconds for each. The host's own files and network are not touched. The scenario then runs in
// the child and its text comes back to the parent.
//
// Where the machine allows no namespaces (a container without the rights), nothing runs and the
// result says why, for GTEST_SKIP. The parent should have no threads of its own (a forked child
// has only the forking thread).

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace netns {

struct SilentDnsRun {
    std::string skipped;  // why no namespace could be made here; empty when the scenario ran
    std::string result;   // the scenario's text
    std::string failure;  // a step of the child that failed, or the scenario's exception
};

namespace detail {

inline void send_all(int fd, char tag, const std::string& text) {
    std::string message(1, tag);
    message += text;
    std::size_t done = 0;
    while (done < message.size()) {
        const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline std::string os_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

inline bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The namespaces, or the reason there are none ('S') or a step that failed ('F').
inline std::pair<char, std::string> enter_namespaces() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
            return {'S', "namespaces are not allowed here (" + os_text("unshare") + ")"};
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return {'S', "the user namespace cannot map our ids (" + os_text("write") + ")"};
    }
    // Nothing mounted here may reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return {'S', "mounts cannot be made private here (" + os_text("mount") + ")"};

    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return {'F', os_text("SIOCGIFFLAGS")};
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return {'F', os_text("SIOCSIFFLAGS")};
    ::close(control);

    // Bound and never read: queries are taken and no answer or refusal ever comes back. Kept open
    // for the rest of the child's life.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {'F', os_text("bind 127.0.0.1:53")};

    char conf[] = "/tmp/silent-resolv-XXXXXX";
    const int fd = ::mkostemp(conf, O_CLOEXEC);
    if (fd < 0) return {'F', os_text("mkostemp")};
    const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool mounted = written && ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const std::string mount_error = mounted ? "" : os_text("mount --bind /etc/resolv.conf");
    ::unlink(conf);  // the mount keeps the file
    if (!mounted) return {'F', mount_error};
    return {'R', ""};
}

}  // namespace detail

inline SilentDnsRun run_with_silent_dns(const std::function<std::string()>& scenario,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    SilentDnsRun run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.failure = detail::os_text("pipe2");
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.failure = detail::os_text("fork");
        return run;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const auto [tag, text] = detail::enter_namespaces();
        if (tag != 'R') {
            detail::send_all(pipe_fds[1], tag, text);
            ::_exit(0);
        }
        try {
            detail::send_all(pipe_fds[1], 'R', scenario());
        } catch (const std::exception& e) {
            detail::send_all(pipe_fds[1], 'F', std::string("the scenario threw: ") + e.what());
        }
        // Lookups still blocked on their threads end with the process, without its exit handlers.
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd wait_for{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&wait_for, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        run.failure = "the child did not finish within its limit";
    } else if (received.empty()) {
        run.failure = "the child ended without a word (status " + std::to_string(status) + ")";
    } else if (received[0] == 'S') {
        run.skipped = received.substr(1);
    } else if (received[0] == 'R') {
        run.result = received.substr(1);
    } else {
        run.failure = received.substr(1);
    }
    return run;
}

}  // namespace netns
