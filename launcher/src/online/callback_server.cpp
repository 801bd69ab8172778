/*
 * Answers the request that reaches the local sign-in callback. It reads the HTTP request head up
 * to the blank line, within a byte limit and a deadline, and judges only the request line. A GET
 * for /callback with a non-empty code and the expected state sends the code through the queue and
 * gets the success page. A missing or wrong code or state gets the refusal page with 400, anything
 * else an empty 404. handle_login_callback serves one connection on the caller's thread;
 * start_login_callback hands it to one process-wide thread that polls every connection without
 * blocking.
 */
#include "launcher/src/online/callback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/online/callback_target.h"

namespace launcher::online {
namespace {

constexpr std::string_view success_page =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Korvel</title>\n"
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0f1115;color:#e8eaf0;"
    "font-family:system-ui,sans-serif;text-align:center}p{margin:.5em 1em}.en{color:#9aa1b2}</style>\n"
    "</head><body><main>\n"
    "<p><strong>ログインしました。Korvel ランチャーに戻ってください。</strong></p>\n"
    "<p class=\"en\">Logged in. You can go back to the Korvel launcher.</p>\n"
    "<p class=\"en\">このタブは閉じて構いません。 / You can close this tab.</p>\n"
    "</main></body></html>";

constexpr std::string_view refusal_page =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Korvel</title></head>\n"
    "<body style=\"font-family:system-ui,sans-serif;text-align:center;padding-top:20vh\">\n"
    "<p>このログインは使えません。ランチャーの「Discordでログイン」からやり直してください。</p>\n"
    "<p>This login cannot be used. Press \"Log in with Discord\" in the launcher again.</p>\n"
    "</body></html>";

enum class HeadRead { Complete, Abandoned };

// Reads until CR LF CR LF, in chunks of at most 1024 bytes, within the limits.
HeadRead read_head(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    char chunk[1024];
    for (;;) {
        // Checked before each read, so a head that arrives whole in one chunk, even with bytes
        // after the blank line, completes without waiting again.
        if (buffer.find("\r\n\r\n") != std::string::npos) return HeadRead::Complete;
        // The time left is measured again on every turn, so the deadline bounds the whole head,
        // not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return HeadRead::Abandoned;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return HeadRead::Abandoned;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HeadRead::Abandoned;
        // The limit is checked before appending, so the buffer never grows past
        // callback_head_limit; a head of exactly that size is still accepted.
        if (buffer.size() + static_cast<std::size_t>(n) > callback_head_limit) return HeadRead::Abandoned;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool is_split_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Runs of the split characters separate fields and no empty field is ever produced: "GET
// /callback HTTP/1.1" with two spaces still gives three fields.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_split_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_split_space(line[j])) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

CallbackStatus judge(const std::string& head, const std::string& expected_state, const CodeQueue::Sender& codes) {
    const std::string text = common::lossy_utf8(head);
    std::string_view line(text);
    // Only the request line is judged; with no '\n' find gives npos and the whole text is taken as
    // the line.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_fields(line);
    // A target not starting with '/' (such as an absolute URL) and any method but GET get the
    // empty 404, as does a line with fewer than two fields.
    if (fields.size() < 2 || fields[0] != "GET" || !fields[1].starts_with('/')) return CallbackStatus::NotFound;
    const auto target = parse_callback_target(fields[1]);
    if (target.pathname != "/callback") return CallbackStatus::NotFound;
    // The state must match exactly; an empty code counts as missing.
    if (!target.code || target.code->empty() || !target.state || *target.state != expected_state)
        return CallbackStatus::BadRequest;
    (void)codes.send(*target.code);  // a sign-in that stopped waiting drops it; the page is the same
    return CallbackStatus::Ok;
}

void write_answer(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a peer that already closed give an error here instead of a SIGPIPE,
        // and the loop stops at the first error.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

// The refusal page goes with 400 and no body with 404; Content-Length is the body's size in bytes,
// not characters.
std::string callback_response(CallbackStatus status) {
    std::string_view status_text = "200 OK";
    std::string_view body = success_page;
    if (status == CallbackStatus::BadRequest) {
        status_text = "400 Bad Request";
        body = refusal_page;
    } else if (status == CallbackStatus::NotFound) {
        status_text = "404 Not Found";
        body = {};
    }
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
        "Connection: close\r\n\r\n{}",
        status_text, body.size(), body);
}

void handle_login_callback(common::Fd connection, const std::string& expected_state, const CodeQueue::Sender& codes,
                           CallbackLimits limits) {
    // One deadline for the whole head read, from the moment the connection is handled.
    const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    std::string head;
    if (read_head(connection.get(), head, deadline) != HeadRead::Complete) return;  // closed unanswered
    write_answer(connection.get(), callback_response(judge(head, expected_state, codes)));
}

namespace {

// Every callback connection of the process is served by one thread that polls them all, so a
// flood of idle or slow connections costs a few bytes each and never shuts the real callback
// out: each connection keeps its own head deadline, and beyond the cap the oldest is closed.
class CallbackLoop {
    static constexpr std::chrono::milliseconds unwoken_poll{50};

public:
    static CallbackLoop& instance() {
        static auto* loop = new CallbackLoop();  // never destroyed: connections may outlive main
        return *loop;
    }

    // O_NONBLOCK keeps a recv in serve from holding up the loop thread and every other connection;
    // if it cannot be set, the connection is refused with false.
    bool add(common::Fd connection, std::string expected_state, CodeQueue::Sender codes, CallbackLimits limits) {
        const int flags = ::fcntl(connection.get(), F_GETFL);
        if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
        std::lock_guard lock(mutex_);
        incoming_.push_back(Conn{std::move(connection), std::move(expected_state), std::move(codes),
                                 std::chrono::steady_clock::now() + limits.head_timeout, {}});
        // Counted at once, before the loop thread takes the connection from incoming_.
        ++held_;
        if (running_) {
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
            return true;
        }
        // The new thread's first step takes mutex_, which is still held here, so it sees this
        // connection and running_ is already true before it can find the list empty.
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            held_ -= 1;
            incoming_.pop_back();
            return false;
        }
        running_ = true;
        return true;
    }

    // Connections the loop holds, including ones added but not yet taken from incoming_; read
    // without the lock.
    int held() const { return held_.load(); }

private:
    // head collects bytes across reads; deadline is the time of add plus head_timeout.
    struct Conn {
        common::Fd fd;
        std::string state;
        CodeQueue::Sender codes;
        std::chrono::steady_clock::time_point deadline;
        std::string head;
    };

    // The eventfd may fail, leaving wake_ invalid; run then falls back to short polls.
    CallbackLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // One read of a ready connection; false when the connection is done (answered or abandoned).
    static bool serve(Conn& c) {
        char chunk[1024];
        const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        if (c.head.size() + static_cast<std::size_t>(n) > callback_head_limit) return false;
        c.head.append(chunk, static_cast<std::size_t>(n));
        if (c.head.find("\r\n\r\n") == std::string::npos) return true;
        write_answer(c.fd.get(), callback_response(judge(c.head, c.state, c.codes)));
        return false;
    }

    // Loops until no connection is left, then marks itself stopped under the lock and ends; the
    // next add starts a new thread.
    void run() {
        pthread_setname_np(pthread_self(), "LoginCallback");
        std::vector<Conn> conns;
        std::vector<pollfd> polled;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (auto& c : incoming_) conns.push_back(std::move(c));
                incoming_.clear();
                // conns stays in arrival order, so the oldest are dropped: with a cap of 3 and 5
                // connections, the first 2 go.
                if (conns.size() > static_cast<std::size_t>(callback_connection_cap))  // oldest first
                    conns.erase(conns.begin(), conns.end() - callback_connection_cap);
                held_ = static_cast<int>(conns.size());
                if (conns.empty()) {
                    running_ = false;
                    return;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            auto next = conns.front().deadline;
            for (const auto& c : conns) next = std::min(next, c.deadline);
            // Sleeps until the earliest deadline, never a negative time; ceil keeps it from waking
            // just before that deadline: 12.3 ms left gives 13.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, now - now));
            // Without its wake-up descriptor (the system refused it) nothing tells the loop of a
            // connection added while it sleeps: it looks for new ones often instead, so the real
            // callback is never kept waiting for the deadline of an idle connection.
            if (!wake_.valid()) wait = std::min(wait, unwoken_poll);
            // With an invalid wake_, poll ignores the entry for its negative descriptor and its
            // revents stay zero.
            polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
            for (const auto& c : conns) polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
            // polled was just reset with zero revents, so after EINTR no connection is read and
            // only deadlines are checked.
            if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // cannot happen with valid fds
                continue;
            }
            // Reading resets the eventfd's counter, so the next poll does not wake at once for the
            // same add.
            if (polled[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            // One time for all connections of this pass.
            const auto after = std::chrono::steady_clock::now();
            std::vector<Conn> kept;
            kept.reserve(conns.size());
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                // The head is looked at whole before every read; a head already complete never
                // waits for more bytes.
                const bool ready = polled[i + 1].revents != 0;
                if (ready && !serve(c)) continue;
                if (after >= c.deadline) continue;  // too slow, even if still sending: closed unanswered
                kept.push_back(std::move(c));
            }
            conns = std::move(kept);
        }
    }

    // Guards incoming_ and running_; held_ is atomic so held() can read it without the lock.
    std::mutex mutex_;
    std::vector<Conn> incoming_;
    bool running_ = false;
    std::atomic<int> held_{0};
    common::Fd wake_;
};

}  // namespace

// True when the loop now owns the connection; false when non-blocking mode or the thread could not
// be set up.
bool start_login_callback(common::Fd connection, std::string expected_state, CodeQueue::Sender codes,
                          CallbackLimits limits) {
    return CallbackLoop::instance().add(std::move(connection), std::move(expected_state), std::move(codes), limits);
}

// Connections waiting in the shared loop, as held() counts them.
int running_callback_handlers() { return CallbackLoop::instance().held(); }

}  // namespace launcher::online
