// The service client against servers and resolvers that do not play along: every request ends
// within its time-out, whatever the other side does or fails to do.

#include "glisso-hq-api/api_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "glisso-hq-api/test_service/https_fake.h"
#include "glisso-hq-api/test_service/recorded_logging.h"

namespace glisso_hq_api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpsFake;

HttpsFake& fake() {
    static HttpsFake f;  // ended with the test process
    return f;
}

// A loopback port that takes connections (the kernel completes the TCP handshake) and never says
// a word: a TLS handshake there never completes.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

ApiClient client_with(SystemResolver resolver, std::chrono::milliseconds timeout) {
    ApiClientOptions options;
    options.version = "3.1.0";
    options.api_base = fake().base();
    options.timeout = timeout;
    options.roots_pem = fake().test_ca();
    options.resolver = std::move(resolver);
    return ApiClient::from_options(std::move(options));
}

TEST(HostileServer, EveryAnswerEndsWithinTheTimeOut) {
    const SilentListener silent;
    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds timeout;
        // What comes back: a transport failure of this kind, a status failure, or an answer whose
        // body is too large to read.
        std::optional<TransportKind> kind;
        long status = 0;
        bool too_large = false;
        std::chrono::milliseconds at_least = 0ms;
        // The answer is in before this: far above the slow case (a loaded machine), far below what
        // the other side would make the client wait (a minute and more), and for the cases that the
        // time-out must not end, below their time-out, so that only the rule under test can have
        // ended them.
        std::chrono::milliseconds within = 30s;
    };
    const auto base = fake().base();
    for (const Case& c : {
             // A byte every 50 ms for a minute: only the time-out ends it early.
             Case{"trickled bytes", base + "/__trickle/1200", 400ms, TransportKind::Timeout, 0, false, 400ms},
             Case{"TLS handshake never completes",
                  "https://" + std::string(test::kServiceHost) + ":" + std::to_string(silent.port()) + "/x", 400ms,
                  TransportKind::Timeout, 0, false, 400ms},
             // Ended by the size limit, not by the clock.
             Case{"oversize body", base + "/__big/" + std::to_string(kMaxBodyBytes + 1), 60s, std::nullopt, 0, true,
                  0ms, 60s},
             Case{"answer cut mid-body", base + "/__cut", 60s, TransportKind::Io, 0, false, 0ms},
             // The head says 500 and the body never comes: the body is not waited for.
             Case{"failure status with a stalled body", base + "/__status_stall", 60s, std::nullopt, 500, false, 0ms},
         }) {
        const auto client = fake().client("", "3.1.0", c.timeout);
        const auto started = Clock::now();
        const auto answer = client.request(Method::Get, c.url).call();
        const auto took = Clock::now() - started;
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LT(took, c.within) << c.name;
        if (c.kind) {
            ASSERT_FALSE(answer.has_value()) << c.name;
            ASSERT_NE(answer.error().transport(), nullptr) << c.name << ": " << debug_string(answer.error());
            EXPECT_EQ(answer.error().transport()->kind, *c.kind) << c.name << ": " << debug_string(answer.error());
        } else if (c.status) {
            ASSERT_FALSE(answer.has_value()) << c.name;
            ASSERT_NE(answer.error().status(), nullptr) << c.name << ": " << debug_string(answer.error());
            EXPECT_EQ(answer.error().status()->code, c.status) << c.name;
            EXPECT_TRUE(answer.error().status()->response.body.empty()) << c.name;
        } else {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << debug_string(answer.error());
            EXPECT_EQ(answer->body_too_large, c.too_large) << c.name;
            EXPECT_FALSE(answer->text().has_value()) << c.name;
        }
    }
}

TEST(SlowResolver, LookupCountsAgainstTheTimeOutAndIsSharedWhileItRuns) {
    // A resolver that answers only after a minute; every call is counted.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const SystemResolver slow = [calls](std::string_view, std::uint16_t port) -> common::Result<std::vector<SocketAddress>> {
        ++*calls;
        std::this_thread::sleep_for(60s);
        return std::vector<SocketAddress>{SocketAddress::ipv4("127.0.0.1", port)};
    };
    const auto client = client_with(slow, 300ms);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto started = Clock::now();
        const auto answer = client.request(Method::Get, fake().base() + "/__echo").call();
        const auto took = Clock::now() - started;
        ASSERT_FALSE(answer.has_value());
        ASSERT_NE(answer.error().transport(), nullptr) << debug_string(answer.error());
        EXPECT_EQ(answer.error().transport()->kind, TransportKind::Timeout) << debug_string(answer.error());
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 30s) << "attempt " << attempt << ": waited for the lookup";
    }
    EXPECT_EQ(calls->load(), 1) << "the second request waits for the lookup that still runs";
}

TEST(SlowResolver, IpV6OnlyAnswerStillWarnsOnce) {
    const SystemResolver v6 = [](std::string_view, std::uint16_t port) -> common::Result<std::vector<SocketAddress>> {
        std::this_thread::sleep_for(20ms);
        return std::vector<SocketAddress>{SocketAddress::ipv6("::1", port)};
    };
    const test::LogWatch watch;
    const auto answer = client_with(v6, 2s).request(Method::Get, fake().base() + "/__echo").call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Dns);
    EXPECT_EQ(watch.lines(), std::vector<std::string>{"WARN[glisso_hq_api]: message=Failed to get any IPV4 addresses. "
                                                      "Does the DNS server support it? \n"});
}

}  // namespace
}  // namespace glisso_hq_api
