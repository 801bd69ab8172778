// The service client against a loopback HTTPS stand-in of the service: certificates, the
// User-Agent, IPv4-only resolution, the time-out and the pool of idle connections.

#include "glisso-hq-api/api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/ca_bundle.h"
#include "glisso-hq-api/test_service/https_fake.h"
#include "glisso-hq-api/test_service/recorded_logging.h"

namespace glisso_hq_api {
namespace {

using test::HttpsFake;
using test::LogWatch;

// One shared service for every test in this file. Its table sets the answers for the listed paths.
// The /__ paths used below (echo, stats, hold, stall) are not in the table, so the fake answers
// them itself.
HttpsFake& fake() {
    // Ended with the test process, which ends the server.
    static HttpsFake f(nlohmann::json{
        {"/status/500", {{"status", 500}, {"body", R"({"errors":[{"message":"boom"}]})"}}},
        {"/status/404", {{"status", 404}, {"body", "missing"}}},
        {"/ok", {{"status", 200}, {"body", "fine"}, {"content_type", "text/plain"}}},
    });
    return f;
}

// A failed request is recorded as a test failure without stopping the test, and gives null JSON.
// Checks on that null value then fail, and `at("headers")` in header_values throws, which the test
// framework also reports as a failure.
nlohmann::json echo_of(const std::expected<Response, HttpError>& answer) {
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : debug_string(answer.error()));
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
}

// The echo lists headers as an array of [name, value] pairs. Names are compared exactly as
// written, and every match is kept in order, so a header sent twice shows up as two entries and
// fails a one-element comparison.
std::vector<std::string> header_values(const nlohmann::json& echo, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& pair : echo.at("headers"))
        if (pair[0].get<std::string>() == name) out.push_back(pair[1].get<std::string>());
    return out;
}

// The stats request goes through the same client. A second call reuses the idle connection the
// first one left in the pool, so equal counts before and after mean the request in between opened
// no connection. Gives -1 on failure so that comparisons fail.
long accepted_connections(const ApiClient& client) {
    auto stats = client.request(Method::Get, fake().base() + "/__stats").call();
    EXPECT_TRUE(stats.has_value());
    return stats ? nlohmann::json::parse(stats->body).at("accepted").get<long>() : -1;
}

// Each case builds its own client that trusts only its roots. The fake's certificate comes from
// the test CA, so only the first case can pass.
TEST(Certificates, OnlyTheTrustedAuthorityPasses) {
    struct Case {
        const char* name;
        std::string roots;  // empty: the built-in roots
        bool passes;
    };
    for (const Case& c : {Case{"test CA", fake().test_ca(), true}, Case{"built-in roots", "", false},
                          Case{"another CA", fake().other_ca(), false}}) {
        ApiClientOptions options;
        options.version = "3.1.0";
        options.api_base = fake().base();
        options.roots_pem = c.roots;
        options.resolver = HttpsFake::resolver();
        const auto client = ApiClient::from_options(std::move(options));
        const auto answer = client.request(Method::Get, fake().base() + "/ok").call();
        EXPECT_EQ(answer.has_value(), c.passes) << c.name;
        if (c.passes) {
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->text().value(), "fine");
        } else if (!answer) {
            ASSERT_NE(answer.error().transport(), nullptr) << c.name;
            EXPECT_EQ(answer.error().transport()->kind, TransportKind::Tls) << c.name << ": " << debug_string(answer.error());
        }
    }
}

TEST(Certificates, OnlyTheAlternativeNamesNameTheService) {
    // A certificate with the service's name as its common name and no alternative names: libcurl's
    // own check would take it, the client refuses it.
    HttpsFake subject_only(nlohmann::json{{"/ok", {{"status", 200}, {"body", "fine"}}}}, 0, HttpsFake::Names::SubjectOnly);
    struct Case {
        const char* name;
        const HttpsFake* server;
        bool passes;
    };
    // Each server hands out a client that trusts its own test CA, so the certificate's names are
    // the only difference between the two cases.
    for (const Case& c : {Case{"alternative names", &fake(), true}, Case{"common name only", &subject_only, false}}) {
        const auto client = c.server->client();
        const auto answer = client.request(Method::Get, c.server->base() + "/ok").call();
        ASSERT_EQ(answer.has_value(), c.passes) << c.name << ": " << (answer ? "" : debug_string(answer.error()));
        if (!answer) {
            ASSERT_NE(answer.error().transport(), nullptr) << c.name;
            EXPECT_EQ(answer.error().transport()->kind, TransportKind::Tls) << c.name;
            // Both an untrusted chain and a wrong name are reported as Tls; the message shows the
            // name check is what refused this one.
            EXPECT_NE(answer.error().transport()->message.find("hostname mismatch"), std::string::npos)
                << debug_string(answer.error());
        }
    }
}

// The size and the PEM start catch an empty or truncated bundle before the byte-for-byte
// comparison with the file named by the build.
TEST(BuiltInRoots, AreDebiansBundle) {
    const std::string_view roots = common::builtin_ca_bundle();
    EXPECT_GT(roots.size(), 100'000U);
    EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----")) << roots.substr(0, 40);
    EXPECT_EQ(roots, test::read_file(GLISSO_CA_BUNDLE_FOR_TESTS));
}

// Control characters (CR, LF, NUL, DEL) are dropped; parentheses, brackets and non-ASCII UTF-8
// stay. For example, "3.1\r\nX-Injected: 1" becomes "3.1X-Injected: 1", and two refused characters
// still give one warning. The NUL case needs the explicit length 6, because a plain literal would
// end at the NUL.
TEST(UserAgent, CarriesTheVersionTextAndTheOs) {
    struct Case {
        std::string version;
        std::string header;
        bool warned;
    };
    for (const Case& c : {
             Case{"3.1.0", "GlissoDolphin (b: tessaline) (v: 3.1.0) (o: linux)", false},
             Case{"3.1.0 (beta) [x]", "GlissoDolphin (b: tessaline) (v: 3.1.0 (beta) [x]) (o: linux)", false},
             Case{"", "GlissoDolphin (b: tessaline) (v: ) (o: linux)", false},
             Case{"3.1\r\nX-Injected: 1", "GlissoDolphin (b: tessaline) (v: 3.1X-Injected: 1) (o: linux)", true},
             Case{std::string("3.1\0.0", 6), "GlissoDolphin (b: tessaline) (v: 3.1.0) (o: linux)", true},
             Case{"ä\x7f", "GlissoDolphin (b: tessaline) (v: ä) (o: linux)", true},
         }) {
        // Created before the client, so a warning raised while building the User-Agent is
        // captured.
        const LogWatch watch;
        const auto client = fake().client("", c.version);
        EXPECT_EQ(client.user_agent(), c.header);
        const auto echo = echo_of(client.request(Method::Get, fake().base() + "/__echo").call());
        EXPECT_EQ(header_values(echo, "User-Agent"), std::vector<std::string>{c.header});
        // No header line was split off from the version text.
        EXPECT_TRUE(header_values(echo, "X-Injected").empty());
        const auto lines = watch.lines();
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1U) << c.header;
            EXPECT_TRUE(lines[0].starts_with(
                "WARN[glisso_hq_api]: message=Refusing control characters in the version text of the User-Agent version="))
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.header;
        }
    }
}

TEST(Requests, MethodsHeadersAndBodiesReachTheService) {
    const auto client = fake().client();
    auto echo = echo_of(client.request(Method::Put, fake().base() + "/__echo/upload")
                            .header("Content-Type", "application/octet-stream")
                            .send_bytes(std::vector<std::uint8_t>{'r', 'a', 'w'}));
    // The method and the path come back as sent; the raw bytes arrive unchanged as the body.
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["path"], "/__echo/upload");
    EXPECT_EQ(echo["body"], "raw");
    EXPECT_EQ(header_values(echo, "Content-Type"), std::vector<std::string>{"application/octet-stream"});
    // No Expect header reaches the service with the body.
    EXPECT_TRUE(header_values(echo, "Expect").empty());

    echo = echo_of(client.request(Method::Post, fake().base() + "/__echo").send_json({{"b", 1}, {"a", "x"}}));
    EXPECT_EQ(echo["method"], "POST");
    // nlohmann's default object keeps its keys sorted, so {"b",1},{"a","x"} is written as
    // {"a":"x","b":1}, with no spaces.
    EXPECT_EQ(echo["body"], R"({"a":"x","b":1})");
    EXPECT_EQ(header_values(echo, "Content-Type"), std::vector<std::string>{"application/json"});

    echo = echo_of(client.request(Method::Get, fake().base() + "/__echo").header("Authorization", "Bearer t").call());
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(header_values(echo, "Authorization"), std::vector<std::string>{"Bearer t"});
}

// Both statuses come back as failures. The address in debug_string is the one requested, since
// these paths do not redirect.
TEST(Requests, StatusFromFourHundredIsAFailureCarryingTheAnswer) {
    const auto client = fake().client();
    for (const auto& [path, code] : std::vector<std::pair<std::string, long>>{{"/status/500", 500}, {"/status/404", 404}}) {
        const auto answer = client.request(Method::Get, fake().base() + path).call();
        ASSERT_FALSE(answer.has_value()) << path;
        ASSERT_NE(answer.error().status(), nullptr);
        EXPECT_EQ(answer.error().status()->code, code);
        EXPECT_EQ(answer.error().status()->response.status, code);
        EXPECT_EQ(debug_string(answer.error()),
                  "Status { code: " + std::to_string(code) + ", url: \"" + fake().base() + path + "\" }");
    }
}

TEST(Resolution, IpV6OnlyNameWarnsAndFailsWithoutConnecting) {
    const auto client = fake().client();
    const long accepted_before = accepted_connections(client);
    // Started after the first stats request, so only lines from this request are captured.
    const LogWatch watch;
    // The fake's resolver gives this name only an IPv6 address.
    const auto answer = client.request(Method::Get, fake().base(test::kV6OnlyHost) + "/ok").call();
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().transport(), nullptr);
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Dns);
    EXPECT_EQ(watch.lines(), std::vector<std::string>{"WARN[glisso_hq_api]: message=Failed to get any IPV4 addresses. "
                                                      "Does the DNS server support it? \n"});
    EXPECT_EQ(accepted_connections(client), accepted_before) << "no connection may be attempted";
}

// A lookup that fails outright is a Dns failure carrying the resolver's message. The warning is
// only for a lookup that succeeds with no IPv4 address.
TEST(Resolution, FailedLookupIsANameResolutionFailureWithoutWarning) {
    const LogWatch watch;
    const auto answer = fake().client().request(Method::Get, "https://unknown.glisso.test/x").call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Dns);
    EXPECT_EQ(answer.error().transport()->message, "failed to lookup address information: Name or service not known");
    EXPECT_TRUE(watch.lines().empty());
}

TEST(Resolution, Ipv4OnlyResolverKeepsOrderAndDropsTheRest) {
    const LogWatch watch;
    const SystemResolver mixed = [](std::string_view host, std::uint16_t port) -> common::Result<std::vector<SocketAddress>> {
        EXPECT_EQ(host, "name.test");
        return std::vector<SocketAddress>{SocketAddress::ipv6("::1", port), SocketAddress::ipv4("10.0.0.2", port),
                                          SocketAddress::ipv6("fe80::1", port), SocketAddress::ipv4("10.0.0.1", port)};
    };
    const auto kept = ipv4_only_resolver("name.test:8443", mixed);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 2U);
    EXPECT_EQ((*kept)[0].ip(), "10.0.0.2");
    EXPECT_EQ((*kept)[1].ip(), "10.0.0.1");
    EXPECT_EQ((*kept)[1].port(), 8443);
    EXPECT_TRUE(watch.lines().empty());

    // A host without a port, or with a port above 65535, is refused.
    EXPECT_FALSE(ipv4_only_resolver("no-port", mixed).has_value());
    EXPECT_FALSE(ipv4_only_resolver("name.test:99999", mixed).has_value());

    // The operating system's resolver: localhost has an IPv4 address on every machine.
    const auto local = ipv4_only_resolver("localhost:443");
    ASSERT_TRUE(local.has_value());
    ASSERT_FALSE(local->empty());
    for (const auto& a : *local) EXPECT_TRUE(a.is_ipv4());
}

// The service never answers. The lower bound shows the request was not ended before the 300 ms
// time-out.
TEST(TimeOut, StalledServiceEndsTheRequest) {
    const auto client = fake().client("", "3.1.0", std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.request(Method::Post, fake().base() + "/__stall").send_json({{"a", 1}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().transport(), nullptr);
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Timeout) << debug_string(answer.error());
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(30)) << "the service never answers: only the time-out ends the request";
}

TEST(Pool, KeepsAtMostFiveIdleConnections) {
    // A fresh service, so that the counts start at zero. Each answer reports how many connections
    // the service had accepted by then.
    HttpsFake service;
    const auto client = service.client();
    // Starts n requests at once on the path /__hold/n. Each answer reports how many connections
    // the service had accepted by then. Returns the smallest count reported; a failed request
    // leaves -1, which becomes the minimum and fails the expectation.
    const auto hold = [&](int n) {
        std::vector<long> accepted(static_cast<std::size_t>(n), -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                auto answer = client.request(Method::Get, service.base() + "/__hold/" + std::to_string(n)).call();
                if (answer)
                    accepted[static_cast<std::size_t>(i)] = nlohmann::json::parse(answer->body).at("accepted").get<long>();
            });
        for (auto& t : threads) t.join();
        return *std::min_element(accepted.begin(), accepted.end());
    };
    // Worked through: 7 concurrent requests need 7 connections, and 5 of them stay idle. The next
    // 5 requests reuse those, so the count stays at 7. Then 6 requests take the 5 idle connections
    // plus 1 new one, giving 8.
    EXPECT_EQ(hold(7), 7) << "seven requests at once need seven connections";
    EXPECT_EQ(hold(5), 7) << "five of them stayed open and serve again";
    EXPECT_EQ(hold(6), 8) << "only five stayed: the sixth request needs a new connection";
}

}  // namespace
}  // namespace glisso_hq_api
