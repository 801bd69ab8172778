#include "launcher/src/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"

namespace launcher {

namespace {

constexpr char show_request = 's';

// The address of an abstract socket: a leading NUL, then the name (not a file: nothing to clean
// up after a crash, and no length limit of the folder's path).
std::pair<sockaddr_un, socklen_t> address_of(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)};
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, common::os_error_text(errno)); }

}  // namespace

std::expected<InstanceRole, std::string> take_instance_lock(const std::filesystem::path& app_dir) {
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", app_dir.string(), ec.message()));
    const auto path = app_dir / instance_lock_name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(path.string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return InstanceRole::Second;
        return std::unexpected(fmt::format("{}: {}", path.string(), common::os_error_text(code)));
    }
    // Held until the process ends: the descriptor is never closed.
    return InstanceRole::First;
}

std::string instance_socket_name(const std::filesystem::path& app_dir) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(app_dir, ec);
    if (ec) canonical = app_dir;
    return fmt::format("tandro-hq-launcher/{}/{:016x}", ::getuid(), std::hash<std::string>{}(canonical.string()));
}

std::expected<void, std::string> serve_show_requests(const std::filesystem::path& app_dir, std::function<void()> show) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    const auto [address, length] = address_of(instance_socket_name(app_dir));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        auto failed = errno_text("instance socket");
        ::close(fd);
        return std::unexpected(std::move(failed));
    }
    std::thread([fd, show = std::move(show)] {
        for (;;) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Only the same user's launcher may ask; anyone else is hung up on.
            ucred credentials{};
            socklen_t size = sizeof credentials;
            char request = 0;
            const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                                   credentials.uid == ::getuid();
            if (same_user && ::recv(peer, &request, 1, 0) == 1 && request == show_request) {
                show();
                (void)::send(peer, &request, 1, MSG_NOSIGNAL);
            }
            ::close(peer);
        }
    }).detach();
    return {};
}

std::expected<void, std::string> ask_to_show(const std::filesystem::path& app_dir) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    const auto [address, length] = address_of(instance_socket_name(app_dir));
    // A reply within a few seconds, or none: the first launcher may be stuck, this one still ends.
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply = 0;
    const bool asked = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                       ::send(fd, &show_request, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &reply, 1, 0) == 1;
    auto failed = asked ? std::string() : errno_text("the running launcher did not answer");
    ::close(fd);
    if (!asked) return std::unexpected(std::move(failed));
    return {};
}

}  // namespace launcher
