#include "launcher/src/app/single_instance.h"
#include "common/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/make_folders.h"
#include "common/sys.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char show_request = 's';
// Connections waiting for their request at one time; the oldest gives way to a newer one.
constexpr std::size_t max_pending = 64;
// How long a second start waits to connect and for the answer: the first launcher may be stuck,
// this one still ends.
constexpr timeval answer_wait{.tv_sec = 5, .tv_usec = 0};

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, common::os_error_text(errno)); }

// Why the running launcher gave no answer, from errno: a launcher that is stopped or stuck lets the
// wait run out, which the system words as a resource that is unavailable.
std::string no_answer() {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)
        return fmt::format("the running launcher did not answer within {} seconds", answer_wait.tv_sec);
    return errno_text("the running launcher did not answer");
}

// The socket's address, reached through a descriptor of the data folder: the folder's own path
// may be longer than a socket address holds. The descriptor must stay open while the address is
// used.
struct Endpoint {
    common::Fd folder;
    sockaddr_un address{};
    socklen_t length = 0;
};

std::expected<Endpoint, std::string> endpoint_in(const std::filesystem::path& app_dir) {
    auto folder = common::Fd::open(app_dir, O_PATH | O_DIRECTORY);
    if (!folder) return std::unexpected(fmt::format("{}: {}", app_dir.string(), folder.error().text()));
    Endpoint endpoint{.folder = std::move(*folder)};
    endpoint.address.sun_family = AF_UNIX;
    const int size = std::snprintf(endpoint.address.sun_path, sizeof endpoint.address.sun_path, "/proc/self/fd/%d/%.*s",
                                   endpoint.folder.get(), static_cast<int>(instance_socket_name.size()),
                                   instance_socket_name.data());
    endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(size) + 1);
    return endpoint;
}

// The user the process at the other end of `socket` ran as when the connection was made.
std::optional<uid_t> peer_user(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

bool same_user(int socket) { return peer_user(socket) == ::geteuid(); }

struct Pending {
    common::Fd peer;
    Clock::time_point deadline;
};

// Serves every connection of `listener` on one thread without waiting on any: a connection is
// answered when its request arrives and hung up on when its time is up.
void serve(common::Fd listener, const std::function<void()>& show, std::chrono::milliseconds request_limit) {
    pthread_setname_np(pthread_self(), "instance-socket");
    std::deque<Pending> pending;  // in order of arrival, so also of deadline
    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().deadline <= now) pending.pop_front();
        polled.assign(1, pollfd{.fd = listener.get(), .events = POLLIN, .revents = 0});
        for (const auto& p : pending) polled.push_back(pollfd{.fd = p.peer.get(), .events = POLLIN, .revents = 0});
        int timeout = -1;
        if (!pending.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - now);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // From the back, so that the positions of those not yet looked at stay as they were.
        for (std::size_t i = polled.size(); i-- > 1;) {
            if (polled[i].revents == 0) continue;
            const int peer = pending[i - 1].peer.get();
            char request = 0;
            const ssize_t got = ::recv(peer, &request, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got == 1 && request == show_request) {
                show();
                (void)::send(peer, &request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        if ((polled[0].revents & POLLIN) == 0) continue;
        for (;;) {
            common::Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!peer.valid()) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return;
            }
            // Only the same user's launcher may ask; anyone else is hung up on at once.
            if (!same_user(peer.get())) continue;
            if (pending.size() >= max_pending) pending.pop_front();
            pending.push_back(Pending{.peer = std::move(peer), .deadline = Clock::now() + request_limit});
        }
    }
}

}  // namespace

std::string InstanceLockFailure::text() const {
    return fmt::format("{}: {}", path.string(), common::os_error_text(os_code));
}

std::expected<InstanceRole, InstanceLockFailure> take_instance_lock(const std::filesystem::path& app_dir) {
    using Step = InstanceLockFailure::Step;
    std::error_code ec;
    common::make_folders(app_dir, ec);
    if (ec) return std::unexpected(InstanceLockFailure{Step::MakeFolder, app_dir, ec.value()});
    const auto path = app_dir / instance_lock_name;
    // A link is not followed: the lock is this folder's own file, never one somewhere else.
    const int fd = common::sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return std::unexpected(InstanceLockFailure{Step::OpenLock, path, errno});
    if (common::sys::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return InstanceRole::Second;
        return std::unexpected(InstanceLockFailure{Step::OpenLock, path, code});
    }
    // Held until the process ends: the descriptor is never closed.
    return InstanceRole::First;
}

std::expected<void, std::string> serve_show_requests(const std::filesystem::path& app_dir, std::function<void()> show,
                                                     std::chrono::milliseconds request_limit) {
    auto endpoint = endpoint_in(app_dir);
    if (!endpoint) return std::unexpected(endpoint.error());
    const int folder = endpoint->folder.get();
    const std::string name(instance_socket_name);
    // What is at the name was left by a launcher that has ended (the caller holds the lock).
    if (common::sys::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_text("instance socket"));
    common::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return std::unexpected(errno_text("socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length) != 0)
        return std::unexpected(errno_text("instance socket"));
    // Connecting takes write permission on the socket file: only its owner keeps it. Done before
    // the listen, until which no connection is taken at all.
    if (common::sys::fchmodat(folder, name.c_str(), S_IRUSR | S_IWUSR, 0) != 0 || ::listen(listener.get(), 16) != 0) {
        auto failed = errno_text("instance socket");
        (void)common::sys::unlinkat(folder, name.c_str(), 0);
        return std::unexpected(std::move(failed));
    }
    std::thread([listener = std::move(listener), show = std::move(show), request_limit]() mutable {
        serve(std::move(listener), show, request_limit);
    }).detach();
    return {};
}

namespace {

// Whether a launcher still holds the lock of `app_dir`. A look that fails counts as held: the
// wait then ends by its bound, never early on a guess.
bool lock_held(const std::filesystem::path& app_dir) {
    common::Fd lock(common::sys::open((app_dir / instance_lock_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!lock.valid()) return errno != ENOENT;
    if (common::sys::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;  // released as `lock` closes
    return true;
}

// What one attempt to reach the running launcher came to.
struct Attempt {
    enum class Outcome { Answered, NotServing, Failed };
    Outcome outcome;
    std::string failure;
};

Attempt ask_once(const Endpoint& endpoint) {
    using Outcome = Attempt::Outcome;
    common::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return {Outcome::Failed, errno_text("socket")};
    // The send limit also bounds the connect, which waits while the listener's queue is full.
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait);
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &answer_wait, sizeof answer_wait);
    int connected = 0;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // No socket yet, or the one a launcher that ended left behind: the first launcher has not
        // come to serving yet.
        if (errno == ENOENT || errno == ECONNREFUSED) return {Outcome::NotServing, {}};
        return {Outcome::Failed, no_answer()};
    }
    // Whoever answers must be this user's launcher: another user's process gets no request and
    // its answer counts for nothing.
    const auto user = peer_user(socket.get());
    if (!user) return {Outcome::Failed, errno_text("instance socket")};
    if (*user != ::geteuid())
        return {Outcome::Failed, fmt::format("the launcher's socket is served by another user (uid {})", *user)};
    char reply = 0;
    if (::send(socket.get(), &show_request, 1, MSG_NOSIGNAL) != 1) return {Outcome::Failed, no_answer()};
    ssize_t got = 0;
    do {
        got = ::recv(socket.get(), &reply, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {Outcome::Failed, no_answer()};
    if (got == 0) return {Outcome::Failed, "the running launcher hung up without an answer"};
    return {Outcome::Answered, {}};
}

}  // namespace

std::expected<void, std::string> ask_to_show(const std::filesystem::path& app_dir, std::chrono::milliseconds socket_wait,
                                             const std::function<void()>& waiting) {
    const auto deadline = Clock::now() + socket_wait;
    auto endpoint = endpoint_in(app_dir);
    if (!endpoint) return std::unexpected(endpoint.error());
    // The socket's name appearing (or changing) in the data folder wakes the wait; the short
    // pauses between looks cover the moment between the socket's creation and its listen, which
    // the folder does not show.
    common::Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes.valid() &&
        ::inotify_add_watch(changes.get(), app_dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE) < 0)
        changes.reset();
    auto pause = std::chrono::milliseconds(5);
    bool told = false;
    for (;;) {
        Attempt attempt = ask_once(*endpoint);
        if (attempt.outcome == Attempt::Outcome::Answered) return {};
        if (attempt.outcome == Attempt::Outcome::Failed) return std::unexpected(std::move(attempt.failure));
        // The first launcher holds the lock but serves no socket yet: it is still starting.
        if (!lock_held(app_dir))
            return std::unexpected(std::string("the running launcher ended before it could answer"));
        const auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(fmt::format("the running launcher did not open its socket within {} seconds",
                                               std::chrono::ceil<std::chrono::seconds>(socket_wait).count()));
        if (!told && waiting) waiting();
        told = true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd polled{.fd = changes.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&polled, changes.valid() ? 1 : 0, static_cast<int>(std::min(pause, left).count()));
        if (ready > 0) {
            char events[4096];
            while (::read(changes.get(), events, sizeof events) > 0) {
            }
            pause = std::chrono::milliseconds(5);
        } else {
            pause = std::min(pause * 2, std::chrono::milliseconds(250));
        }
    }
}

}  // namespace launcher
