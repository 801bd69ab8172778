/*
 * Drives the callback responder end to end over real loopback sockets. A Server wraps a listener
 * whose accepting thread hands each accepted connection to start_login_callback with the fixed
 * kState and the server's own queue. Each test writes raw bytes, reads the whole answer until the
 * peer closes, and compares it with callback_response and with what reached the queue. The tests
 * cover the request-line and target rules, the exact pages, the head size and time limits, a flood
 * of idle connections up to and past the connection cap, and a closed receiver. One more test runs
 * in a child process where creating the loop's wake-up descriptor fails.
 */
#include "launcher/src/online/callback_server.h"

#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "launcher/src/online/loopback_listener.h"
#include "launcher/src/online/online_test_support.h"

namespace launcher::online {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::read_until_closed;
using testing::send_all;

// The state every Server's handlers expect; the first case table also builds a near miss from its
// first 42 characters followed by 'b', which must be refused.
const std::string kState = "s1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A listener whose accepting thread starts a handler for every connection, as the sign-in does.
class Server {
public:
    // The bound listener is taken by dereferencing bind's result, so these tests assume binding
    // succeeds; the 20 ms accept wait bounds how long the loop takes to see stop_.
    explicit Server(CallbackLimits limits = {}) : listener_(*LoopbackListener::bind()) {
        thread_ = std::thread([this, limits] {
            while (!stop_) {
                if (auto c = listener_.accept_within(20ms)) {
                    // A false return means the connection was closed without a handler; the count
                    // lets the flood test check that going past the cap never refuses a new
                    // connection.
                    if (!start_login_callback(std::move(*c), kState, queue_.sender(), limits)) refused_++;
                }
            }
        });
    }
    // stop_ is set before join, so the loop exits after at most its current 20 ms wait; handlers
    // already started live on the callback thread and are not waited for here.
    ~Server() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    CodeQueue& queue() { return queue_; }
    int refused() const { return refused_; }

    // Sends `request` on a new connection and returns the whole answer (none: left open).
    std::optional<std::string> exchange(std::string_view request, std::chrono::milliseconds wait = 5s) {
        Fd fd = connect_loopback(port());
        send_all(fd.get(), request);
        // An empty optional means the server left the connection open past `wait`, which is why
        // the table test asserts an answer before comparing it.
        return read_until_closed(fd.get(), wait);
    }

private:
    LoopbackListener listener_;
    CodeQueue queue_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

// A minimal HTTP/1.1 GET whose only header is Host.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(CallbackServer, AnswersEachRequestByItsRules) {
    struct Case {
        std::string request;
        CallbackStatus status;
        std::optional<std::string> queued;
    };
    const std::string q = "?state=" + kState;
    // The cases fix the rules. The method must be exactly "GET": lower case or POST gives 404.
    // Tabs, extra spaces, HTTP/1.0 and trailing words on the request line are accepted. The last
    // state and the last code win. '+' becomes a space while %2B stays '+'. Dot segments, encoded
    // ones too, resolve before the path must equal "/callback" exactly. A wrong, missing or empty
    // state or code gives 400.
    const Case cases[] = {
        {get("/callback" + q + "&code=C"), CallbackStatus::Ok, "C"},
        {"GET /callback" + q + "&code=C HTTP/1.0\r\n\r\n", CallbackStatus::Ok, "C"},
        {"GET\t/callback" + q + "&code=C  HTTP/1.1 extra\r\n\r\n", CallbackStatus::Ok, "C"},
        {get("/callback?state=X&state=" + kState + "&code=C"), CallbackStatus::Ok, "C"},
        {get("/callback" + q + "&code=A&code=B"), CallbackStatus::Ok, "B"},
        {get("/callback" + q + "&code=a+b"), CallbackStatus::Ok, "a b"},
        {get("/callback" + q + "&code=a%2Bb"), CallbackStatus::Ok, "a+b"},
        {get("/x/%2e%2e/callback" + q + "&code=C"), CallbackStatus::Ok, "C"},
        {get("/callback?state=" + kState.substr(0, 42) + "b&code=C"), CallbackStatus::BadRequest, std::nullopt},
        {get("/callback?code=C"), CallbackStatus::BadRequest, std::nullopt},
        {get("/callback" + q), CallbackStatus::BadRequest, std::nullopt},
        {get("/callback" + q + "&code="), CallbackStatus::BadRequest, std::nullopt},
        {"POST /callback" + q + "&code=C HTTP/1.1\r\n\r\n", CallbackStatus::NotFound, std::nullopt},
        {"get /callback" + q + "&code=C HTTP/1.1\r\n\r\n", CallbackStatus::NotFound, std::nullopt},
        {get("/favicon.ico"), CallbackStatus::NotFound, std::nullopt},
        {get("/callback/" + q + "&code=C"), CallbackStatus::NotFound, std::nullopt},
        {get("/Callback" + q + "&code=C"), CallbackStatus::NotFound, std::nullopt},
        {get("http://127.0.0.1/callback" + q + "&code=C"), CallbackStatus::NotFound, std::nullopt},
        {"GET\r\n\r\n", CallbackStatus::NotFound, std::nullopt},
        {"\r\n\r\n", CallbackStatus::NotFound, std::nullopt},
    };
    // One server serves every case; each answer is read to the close before the queue is checked,
    // so try_take sees only that case's code, assuming the handler queues it before closing.
    Server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto answer = server.exchange(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, callback_response(c.status));
        EXPECT_EQ(server.queue().try_take(), c.queued);
    }
}

// Each page is pinned by its status line, full header block, line count and a phrase;
// Content-Length must equal the body's byte count, which for the UTF-8 Japanese text is larger
// than its character count.
TEST(CallbackServer, PagesAreExactAndTheirLengthsCountBytes) {
    struct Case { CallbackStatus status; std::string_view line; std::size_t lines; std::string_view has; };
    const Case cases[] = {
        {CallbackStatus::Ok, "HTTP/1.1 200 OK", 9, "ログインしました。Korvel ランチャーに戻ってください。"},
        {CallbackStatus::BadRequest, "HTTP/1.1 400 Bad Request", 6, "Press \"Log in with Discord\" in the launcher again."},
        {CallbackStatus::NotFound, "HTTP/1.1 404 Not Found", 1, ""},
    };
    for (const auto& c : cases) {
        const std::string answer = callback_response(c.status);
        const std::string body = body_of(answer);
        EXPECT_TRUE(answer.starts_with(std::string(c.line) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(body.size()) +
                                       "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                                       "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                                       "Connection: close\r\n\r\n"));
        // Newlines plus one is the line count only because the next check forbids a trailing
        // newline.
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n') + 1, static_cast<long>(c.lines));
        EXPECT_NE(body.find(c.has), std::string::npos);
        EXPECT_FALSE(body.ends_with("\n"));
    }
    // The exact byte sizes catch any edit to the 200 and 400 pages.
    EXPECT_EQ(body_of(callback_response(CallbackStatus::Ok)).size(), 638u);
    EXPECT_EQ(body_of(callback_response(CallbackStatus::BadRequest)).size(), 390u);
}

// A request line padded with a header so that the head is `total` bytes ending in CR LF CR LF.
std::string head_of_size(std::size_t total) {
    std::string start = "GET /callback?state=" + kState + "&code=C HTTP/1.1\r\nX-Pad: ";
    // Pad length is total minus the start minus the final four bytes, so the X-Pad line's CR LF
    // plus the blank line's CR LF end the head at exactly `total` bytes.
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(CallbackServer, HeadLimitsAndBrokenClients) {
    // A 300 ms head time keeps the silence and trickle checks below short.
    Server server(CallbackLimits{300ms});
    // Exactly the limit is answered; one byte more, or 20000 bytes with no line break at all, is
    // closed with nothing sent and nothing queued.
    EXPECT_EQ(server.exchange(head_of_size(callback_head_limit)), callback_response(CallbackStatus::Ok));
    EXPECT_EQ(server.queue().try_take(), "C");
    EXPECT_EQ(server.exchange(head_of_size(callback_head_limit + 1)), "");
    EXPECT_EQ(server.exchange(std::string(20000, 'x')), "");
    EXPECT_EQ(server.queue().try_take(), std::nullopt);

    {  // closing before the blank line: no answer, nothing queued
        Fd fd = connect_loopback(server.port());
        // The write half is shut so the server reads end of stream before any blank line.
        send_all(fd.get(), "GET /callback?state=" + kState + "&code=C HTTP/1.1\r\n");
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(read_until_closed(fd.get(), 5s), "");
    }
    {  // silence: closed unanswered once the head time is over, not before
        const auto start = std::chrono::steady_clock::now();
        Fd fd = connect_loopback(server.port());
        EXPECT_EQ(read_until_closed(fd.get(), 5s), "");
        const auto took = std::chrono::steady_clock::now() - start;
        // The 280 ms floor allows for timer slack under the 300 ms limit while still proving the
        // close did not come early.
        EXPECT_GE(took, 280ms);
        EXPECT_LT(took, 3s);
    }
    {  // the time covers the whole head, not each read
        Fd fd = connect_loopback(server.port());
        // Six bytes 80 ms apart: no gap reaches 300 ms, but the whole takes about 480 ms, so an
        // unanswered close proves the deadline runs from the start, not from the last read.
        for (int i = 0; i < 6; ++i) {
            send_all(fd.get(), "X");
            std::this_thread::sleep_for(80ms);
        }
        EXPECT_EQ(read_until_closed(fd.get(), 5s), "");
    }
    EXPECT_EQ(server.queue().try_take(), std::nullopt);
}

// Idle connections cost the callback nothing: with 300 of them held open (each allowed its full
// head time), the browser's callback is answered at once. Beyond the cap the oldest are closed.
TEST(CallbackServer, TheCallbackIsAnsweredWhileAFloodOfIdleConnectionsIsHeld) {
    // Default limits give each idle connection a 10 s head time, so the whole flood stays held
    // while the callbacks are sent.
    Server server;
    auto wait_held = [](int n) {
        // Polls up to 500 times 10 ms, about 5 s, for the held count to reach n, then returns the
        // count as it stands.
        for (int i = 0; i < 500 && running_callback_handlers() < n; ++i) std::this_thread::sleep_for(10ms);
        return running_callback_handlers();
    };
    std::vector<Fd> flood;
    // These connections never send a byte.
    for (int i = 0; i < 300; ++i) flood.push_back(connect_loopback(server.port()));
    EXPECT_GE(wait_held(300), 300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.exchange(get("/callback?state=" + kState + "&code=during")), callback_response(CallbackStatus::Ok));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(server.queue().try_take(), "during");

    // Past the cap: the oldest idle connections are closed, the newest callback still answered.
    for (int i = 300; i < callback_connection_cap + 100; ++i) flood.push_back(connect_loopback(server.port()));
    EXPECT_GE(wait_held(callback_connection_cap), callback_connection_cap);
    EXPECT_EQ(server.exchange(get("/callback?state=" + kState + "&code=past-the-cap")),
              callback_response(CallbackStatus::Ok));
    EXPECT_EQ(server.queue().try_take(), "past-the-cap");
    EXPECT_LE(running_callback_handlers(), callback_connection_cap);
    // The very first flood connection, the oldest, has been closed with nothing sent.
    EXPECT_EQ(read_until_closed(flood.front().get(), 2s), "");  // the oldest: closed unanswered
    EXPECT_EQ(server.refused(), 0);

    // Closing the client ends lets the server see each peer go; the loop waits up to about 5 s for
    // the held count to fall to zero.
    flood.clear();  // the clients go away, and so do their connections
    for (int i = 0; i < 500 && running_callback_handlers() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_callback_handlers(), 0);
}

TEST(CallbackServer, ACodeForASignInThatStoppedWaitingIsDroppedAndTheAnswerIsTheSame) {
    Server server;
    // With the receiver closed first, the handler's send is dropped, yet the browser still gets
    // the same 200 page.
    server.queue().close();
    EXPECT_EQ(server.exchange(get("/callback?state=" + kState + "&code=late")), callback_response(CallbackStatus::Ok));
    EXPECT_EQ(server.queue().try_take(), std::nullopt);
}

// The loop's wake-up descriptor refused by the system (in a child, this test binary run again
// under strace, which fails every eventfd of it): a callback that arrives while the loop sleeps
// on an idle connection's long deadline is still answered at once, not when that deadline ends.
constexpr const char* kWakeRefusedRole = "CALLBACK_WAKE_REFUSED_CHILD";
// An exit code apart from 0 and from a failing test's 1, so the parent can tell "the injection did
// not happen" from a failed child test.
constexpr int kNotRefused = 3;

TEST(CallbackServer, WithItsWakeUpRefusedTheCallbackIsStillAnsweredAtOnce) {
    if (std::getenv(kWakeRefusedRole)) {
        const int probe = ::eventfd(0, EFD_CLOEXEC);
        // The child proceeds only if its own eventfd fails with EMFILE, proving the tracer is
        // injecting the failure.
        if (probe >= 0 || errno != EMFILE) std::exit(kNotRefused);
        // A 120 s head time puts the idle connection's deadline far past the 60 s exchange wait,
        // so an answer shows the loop woke on the new connection, not on that deadline.
        Server server(CallbackLimits{.head_timeout = 120s});
        Fd idle = connect_loopback(server.port());
        for (int i = 0; i < 3000 && running_callback_handlers() < 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(running_callback_handlers(), 1);
        std::this_thread::sleep_for(200ms);  // the loop is asleep on the idle connection's deadline
        EXPECT_EQ(server.exchange(get("/callback?state=" + kState + "&code=woken"), 60s),
                  callback_response(CallbackStatus::Ok));
        EXPECT_EQ(server.queue().try_take(), "woken");
        return;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter reruns only this test in the child.
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string strace = "strace", follow = "-f", quiet = "-qq", out = "-o", nowhere = "/dev/null", trace = "-e",
                trace_what = "trace=eventfd2", inject = "-e", inject_what = "inject=eventfd2:error=EMFILE";
    // strace follows every thread and child (-f), stays quiet, discards its trace output, and
    // injects EMFILE into every eventfd2 call.
    char* argv[] = {strace.data(), follow.data(), quiet.data(), out.data(), nowhere.data(), trace.data(),
                    trace_what.data(), inject.data(), inject_what.data(), self.data(), filter.data(), nullptr};
    // The leak checker cannot run under a tracer; the sanitizer's options come first, as the
    // first of a name is the one read.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The role variable and the leak-off options come before the inherited environment, so they
    // are the entries the child reads.
    std::vector<std::string> env_text{std::string(kWakeRefusedRole) + "=1",
                                      "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    // posix_spawnp finds strace through PATH; a nonzero result fails the test before any wait.
    ASSERT_EQ(::posix_spawnp(&child, "strace", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    // Checked before the zero check so an injection that did not happen is reported as such rather
    // than as a generic failure.
    ASSERT_NE(WEXITSTATUS(status), kNotRefused) << "strace did not refuse the child's eventfd";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are in its output above";
}

}  // namespace
}  // namespace launcher::online
