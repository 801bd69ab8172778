// The HTTP client against a real HTTPS server (Python's http.server with a certificate
// authority made by openssl for this run) on 127.0.0.1.

#include "launcher/src/app/http_client.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/src/app/https_test_peer.h"
#include "testing/event_bound.h"
#include "testing/netns/silent_dns.h"

namespace launcher {
namespace {

using http_test::Peer;
using http_test::read_text;
using http_test::request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body limit no answer of these tests comes near.
constexpr std::size_t kAnyBody = std::size_t{64} << 20;

// The Python peer as a child process for the whole suite.
class HttpsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Peer::start(peer_, "http-peer", 0);
        ca_ = read_text(peer_.folder / "ca.pem");
        other_ca_ = read_text(peer_.folder / "other-ca.pem");
    }

    static void TearDownTestSuite() { peer_.stop(); }

    static std::string url(std::string_view path) { return peer_.url(path); }

    static HttpClient client(std::optional<std::string> ca, std::optional<std::chrono::milliseconds> total = {},
                             std::chrono::seconds stall = std::chrono::seconds(30)) {
        // The connect time-out is not what these tests look at: a starved machine's peer may take
        // many seconds per handshake.
        auto c = HttpClient::create({.user_agent = "tandro-hq-launcher/0.1.0",
                                     .connect_timeout = testing_waits::kEventBound,
                                     .total_timeout = total,
                                     .stall_timeout = stall,
                                     .extra_ca_pem = std::move(ca)});
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    static inline Peer peer_;
    static inline std::string ca_;
    static inline std::string other_ca_;
};

TEST_F(HttpsPeer, TrustAndSchemeRules) {
    struct Case {
        const char* name;
        std::optional<std::string> ca;
        std::string address;
        bool ok;
        std::string error_part;  // part of the error text when it fails
    };
    const Case cases[] = {
        {"trusted authority", ca_, url("/hello"), true, ""},
        {"redirect within https", ca_, url("/redirect-https"), true, ""},
        {"unknown authority", other_ca_, url("/hello"), false, "certificate"},
        {"only the built-in roots", std::nullopt, url("/hello"), false, "certificate"},
        {"plain http refused", ca_, "http://127.0.0.1:" + std::to_string(peer_.port) + "/hello", false, "http"},
        {"redirect to http refused", ca_, url("/redirect-http"), false, "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client(c.ca).send(request(c.address), kAnyBody);
        ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().text());
        if (c.ok) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "hello");
            EXPECT_EQ(response->header("x-TEST"), "yes");
        } else {
            EXPECT_NE(response.error().text().find(c.error_part), std::string::npos) << response.error().text();
            EXPECT_NE(response.error().text().find("error sending request for url (http"), std::string::npos);
        }
    }
}

TEST(HttpsNames, OnlyTheAlternativeNamesNameTheServer) {
    // The same name, localhost: among the certificate's alternative names it is accepted; as its
    // common name alone (no alternative names) it is refused, although libcurl's own check would
    // take it.
    struct Case {
        const char* label;
        bool subject_only;
        std::string host;
        bool ok;
    };
    const Case cases[] = {
        {"alternative name", false, "localhost", true},
        {"alternative address", false, "127.0.0.1", true},
        {"common name only", true, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Peer peer;
        Peer::start(peer, std::string("http-names-") + (c.subject_only ? "subject" : "alt"), 0, c.subject_only);
        auto client = HttpClient::create({.extra_ca_pem = read_text(peer.folder / "ca.pem")});
        ASSERT_TRUE(client);
        auto response = client->send(request("https://" + c.host + ":" + std::to_string(peer.port) + "/hello"), kAnyBody);
        peer.stop();
        ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().text());
        if (c.ok) {
            EXPECT_EQ(response->body, "hello");
        } else {
            EXPECT_NE(response.error().text().find("hostname mismatch"), std::string::npos) << response.error().text();
        }
    }
}

TEST_F(HttpsPeer, MethodsBodiesAndHeadersReachTheServer) {
    const HttpClient c = client(ca_);
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const std::string body = method == "GET" ? "" : "{\"n\":" + std::string(3000, '1') + "}";
        auto response = c.send(request(url("/echo"), method, {{"Authorization", "Bearer t0k"}}, body), kAnyBody);
        ASSERT_TRUE(response) << response.error().text();
        ASSERT_EQ(response->status, 200);
        const auto echoed = nlohmann::json::parse(response->body);
        EXPECT_EQ(echoed["method"], method);
        EXPECT_EQ(echoed["body"], body);
        EXPECT_EQ(echoed["userAgent"], "tandro-hq-launcher/0.1.0");
        EXPECT_EQ(echoed["authorization"], "Bearer t0k");
    }
    auto missing = c.send(request(url("/missing")), kAnyBody);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpsPeer, CopiesShareOneConnectionPool) {
    const HttpClient first = client(ca_);
    const HttpClient copy = first;  // NOLINT: the copy is the point
    auto before = first.send(request(url("/connections")), kAnyBody);
    ASSERT_TRUE(before) << before.error().text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(copy.send(request(url("/hello")), kAnyBody));
    auto after = first.send(request(url("/connections")), kAnyBody);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, before->body) << "requests opened new connections instead of reusing one";
}

TEST_F(HttpsPeer, StreamingSeesTheHeadFirstAndCanStop) {
    const HttpClient c = client(ca_);
    std::size_t received = 0;
    bool head_first = false;
    auto status = c.stream(request(url("/big")),
                           {[&](long code, const Headers& headers) {
                                head_first = received == 0 && code == 200;
                                HttpResponse head{code, headers, {}};
                                EXPECT_EQ(head.header("content-length"), std::to_string(4 << 20));
                                return true;
                            },
                            [&](std::span<const char> piece) {
                                received += piece.size();
                                return received < 100000;  // stop early
                            }});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(head_first);
    EXPECT_GE(received, 100000u);
    EXPECT_LT(received, std::size_t{4} << 20);

    // A handler that refuses the head receives no body at all.
    std::size_t after_refusal = 0;
    auto refused = c.stream(request(url("/big")), {[](long, const Headers&) { return false; },
                                                   [&](std::span<const char> piece) {
                                                       after_refusal += piece.size();
                                                       return true;
                                                   }});
    ASSERT_TRUE(refused);
    EXPECT_EQ(after_refusal, 0u);
}

TEST_F(HttpsPeer, TotalTimeoutEndsASlowRequest) {
    auto response = client(ca_, std::chrono::milliseconds(300)).send(request(url("/slow")), kAnyBody);
    ASSERT_FALSE(response);
    // "Operation timed out ..." or, when the machine is slow, "SSL connection timeout".
    const std::string& text = response.error().text();
    EXPECT_TRUE(text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos) << text;
}


TEST_F(HttpsPeer, AnAnswerThatStallsFailsButASlowOneGoesOn) {
    struct Case {
        const char* name;
        const char* path;
        bool ok;
    };
    // Far above the trickle's 0.2 s between bytes, which a starved machine's peer can stretch to
    // seconds.
    constexpr auto kStall = 15s;
    const HttpClient c = client(ca_, std::nullopt, kStall);
    for (const Case& k : {
             Case{"stops sending mid-body", "/stops", false},
             Case{"never answers the request", "/never", false},
             Case{"trickles, never still for long", "/trickle", true},
         }) {
        SCOPED_TRACE(k.name);
        const auto started = Clock::now();
        auto response = c.send(request(url(k.path)), kAnyBody);
        const auto took = Clock::now() - started;
        ASSERT_EQ(response.has_value(), k.ok) << (response ? response->body : response.error().text());
        if (k.ok) {
            EXPECT_EQ(response->body, std::string(10, 't'));
            continue;
        }
        const std::string& text = response.error().text();
        EXPECT_NE(text.find("error sending request for url (" + url(k.path) + "): Operation too slow"), std::string::npos)
            << text;
        // libcurl averages the speed over its last five seconds: bytes that came just before the
        // stall count for that long.
        EXPECT_GE(took, kStall);
        EXPECT_LT(took, kStall + testing_waits::kEventBound);
    }
}

// The process's peak resident memory so far (VmHWM), in bytes.
std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A 1 GiB answer against the limits the launcher uses (the 16 MiB of its JSON answers, the
// 64 KiB of the sign-in's): the transfer stops at the limit, with or without a declared length,
// and neither the memory nor what the peer got to send grows anywhere near the answer's size.
TEST_F(HttpsPeer, ABodyOverTheLimitStopsTheTransferThere) {
    const HttpClient c = client(ca_);
    constexpr std::size_t kAnswer = std::size_t{1} << 30;
    struct Case {
        const char* form;
        std::size_t limit;
        std::string error;
    };
    const Case cases[] = {
        {"length", 16 << 20, "error decoding response body: 1073741824 bytes exceed the limit of 16777216 bytes"},
        {"close", 16 << 20, "error decoding response body: the body exceeds the limit of 16777216 bytes"},
        {"length", 64 * 1024, "error decoding response body: 1073741824 bytes exceed the limit of 65536 bytes"},
        {"close", 64 * 1024, "error decoding response body: the body exceeds the limit of 65536 bytes"},
    };
    const std::size_t peak_before = peak_memory();
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.form) + ", limit " + std::to_string(k.limit));
        auto response = c.send(request(url("/huge/" + std::to_string(kAnswer) + "/" + k.form)), k.limit);
        ASSERT_FALSE(response) << response->body.size() << " bytes taken";
        EXPECT_EQ(response.error().text(), k.error);
        // What the peer wrote before the client hung up: the limit and the sockets' buffers.
        std::size_t sent = kAnswer;
        for (int attempt = 0; attempt < 500; ++attempt) {
            auto count = c.send(request(url("/huge-sent")), kAnyBody);
            ASSERT_TRUE(count) << count.error().text();
            const std::size_t now = std::stoull(count->body);
            if (attempt > 0 && now == sent) break;  // the peer has stopped writing
            sent = now;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LT(sent, k.limit + (std::size_t{64} << 20));
    }
    EXPECT_LT(peak_memory() - std::min(peak_memory(), peak_before), std::size_t{512} << 20);  // room for the sanitizer's quarantine
}

// The limit counts the body exactly: a body of the limit's size is whole, one byte more is not;
// a head without a body is never judged by the length it names.
TEST_F(HttpsPeer, ABodyOfTheLimitsSizeIsTakenWhole) {
    const HttpClient c = client(ca_);
    for (const char* form : {"length", "close"}) {
        SCOPED_TRACE(form);
        auto whole = c.send(request(url(std::string("/huge/65536/") + form)), 65536);
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_EQ(whole->body.size(), 65536u);
        EXPECT_FALSE(c.send(request(url(std::string("/huge/65537/") + form)), 65536));
    }
    auto not_modified = c.send(request(url("/not-modified")), 65536);
    ASSERT_TRUE(not_modified) << not_modified.error().text();
    EXPECT_EQ(not_modified->status, 304);
}

// Waits until the peer counts `want` open connections; the last count seen otherwise.
int open_connections_become(const HttpClient& c, const std::string& address, int want) {
    int seen = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto open = c.send(request(address), kAnyBody);
        if (open) seen = std::stoi(open->body);
        if (seen == want) break;
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

TEST_F(HttpsPeer, AtMostFiveIdleConnectionsStayOpen) {
    constexpr int kAtOnce = 9;
    const HttpClient c = client(ca_);
    // Connections of other tests may still be open (a stalled answer's server side never ends);
    // this count includes the client's own first connection.
    auto first = c.send(request(url("/open")), kAnyBody);
    ASSERT_TRUE(first) << first.error().text();
    const int before = std::stoi(first->body);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kAtOnce; ++i)
            threads.emplace_back([&] {
                auto held = c.send(request(url("/hold/" + std::to_string(kAtOnce))), kAnyBody);
                EXPECT_TRUE(held && held->body == "held") << (held ? held->body : held.error().text());
            });
    }
    // Nine connections were open at once (the first among them); five stay, one of them asks.
    EXPECT_EQ(open_connections_become(c, url("/open"), before + 4), before + 4);
}

TEST(HttpClientThreads, ManyThreadsShareOneClientWhileTheServerDropsConnections) {
    constexpr int kThreads = 32;
    constexpr int kRequests = 300;
    Peer peer;
    Peer::start(peer, "http-peer-drops", 7);  // every 7th connection closed after its first answer
    // A generous connect time-out: a new connection reads the whole built-in bundle, and a slow
    // machine running 32 threads under a sanitizer beside a Python peer may take minutes for them.
    auto made = HttpClient::create({.user_agent = "tandro-hq-launcher/0.1.0",
                                    .connect_timeout = testing_waits::kEventBound,
                                    .extra_ca_pem = read_text(peer.folder / "ca.pem")});
    ASSERT_TRUE(made) << made.error().text();
    const HttpClient client = *made;
    std::atomic<int> succeeded{0};
    std::mutex failure_mutex;
    std::string first_failure;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, copy = client] {
                for (int i = 0; i < kRequests; ++i) {
                    const bool post = i % 2 == 0;
                    auto answer = copy.send(request(peer.url(post ? "/echo" : "/hello"), post ? "POST" : "GET", {},
                                                    post ? std::to_string(i) : ""), kAnyBody);
                    const std::string expected_part = post ? "\"body\": \"" + std::to_string(i) + "\"" : "hello";
                    if (answer && answer->status == 200 && answer->body.find(expected_part) != std::string::npos) {
                        ++succeeded;
                        continue;
                    }
                    const std::lock_guard guard(failure_mutex);
                    if (first_failure.empty()) first_failure = answer ? answer->body : answer.error().text();
                }
            });
    }
    peer.stop();
    EXPECT_EQ(succeeded.load(), kThreads * kRequests) << first_failure;
}

TEST(HttpClientNames, ASilentDnsServerEndsTheRequestAtTheConnectTimeOut) {
    // The namespace's resolver waits 30 s for an answer that never comes; the request waits only
    // for its connect time-out, which covers name resolution.
    const auto run = netns::run_with_silent_dns([] {
        auto made = HttpClient::create({.user_agent = "tandro-hq-launcher/0.1.0", .connect_timeout = 5s});
        if (!made) return "create: " + made.error().text();
        const auto started = Clock::now();
        auto response = made->send(request("https://service.tandro-hq.example/downloads/linux"), kAnyBody);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return nlohmann::json{{"ms", took.count()}, {"error", response ? "" : response.error().text()}}.dump();
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    const auto result = nlohmann::json::parse(run.result);
    EXPECT_NE(result["error"].get<std::string>().find("Resolving timed out"), std::string::npos) << result;
    EXPECT_GE(result["ms"].get<int>(), 5000);
    // The resolver answers nothing for 30 s: a request that ends well before then did not wait
    // for it, however slow the machine.
    EXPECT_LT(result["ms"].get<int>(), 25000) << "the request waited for the lookup";
}

}  // namespace
}  // namespace launcher
