/*
 * Opens a TCP listener on the loopback address at a port the system chooses, then accepts
 * connections one at a time with a deadline. bind learns the chosen port through getsockname, and
 * accept_within turns both a timeout and a failed accept into an empty result.
 */
#include "launcher/src/online/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace launcher::online {

common::Result<LoopbackListener> LoopbackListener::bind(int backlog) {
    common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(common::Error::last_os_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, so the real number is only known after binding;
    // getsockname below reads it back.
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return std::unexpected(common::Error::last_os_error());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(common::Error::last_os_error());
    return LoopbackListener(std::move(fd), ntohs(addr.sin_port));
}

std::optional<common::Fd> LoopbackListener::accept_within(std::chrono::milliseconds wait) {
    // The deadline is fixed before polling, so a failed accept sleeps only for whatever is left of
    // `wait`.
    const auto end = std::chrono::steady_clock::now() + wait;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    common::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
        // The listener stays readable after a failed accept (out of descriptors, say): use up
        // the interval instead of spinning.
        std::this_thread::sleep_until(end);
        return std::nullopt;
    }
    return conn;
}

}  // namespace launcher::online
