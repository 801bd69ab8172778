// The real time-out of the service client: 5 s for the whole request, name resolution included.

#include "glisso-hq-api/api_client.h"

#include <gtest/gtest.h>

#include "glisso-hq-api/test_service/https_fake.h"
#include "testing/netns/silent_dns.h"

namespace glisso_hq_api {
namespace {

TEST(TimeOut, WholeRequestEndsAfterFiveSeconds) {
    const test::HttpsFake fake;
    const auto client = fake.client("", "3.1.0", kRequestTimeout);
    EXPECT_EQ(client.timeout(), std::chrono::seconds(5));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.request(Method::Get, fake.base() + "/__stall").call();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().transport(), nullptr);
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Timeout);
    EXPECT_GE(took, std::chrono::milliseconds(4990));
    // The service never answers: only the time-out ends the request.
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(TimeOut, ASilentDnsServerEndsTheRequestAtFiveSeconds) {
    // The namespace's resolver waits 30 s for an answer that never comes: for the service's own
    // name (looked up by the client) and for a host that a redirect leads to (looked up by libcurl).
    const auto run = netns::run_with_silent_dns([] {
        const std::string elsewhere = "https://elsewhere.tandro-hq.example/graphql";
        const test::HttpsFake fake(nlohmann::json{{"/moved", {{"status", 307}, {"headers", {{"Location", elsewhere}}}}}});
        struct Case {
            const char* name;
            ApiClient client;
            std::string url;
        };
        nlohmann::json results = nlohmann::json::object();
        for (const Case& c : {Case{"the service's name", build_api_client("3.1.0"), "https://service.tandro-hq.example/graphql"},
                              Case{"a redirect's name", fake.client("", "3.1.0", kRequestTimeout), fake.base() + "/moved"}}) {
            const auto started = std::chrono::steady_clock::now();
            const auto answer = c.client.request(Method::Post, c.url).call();
            const auto took = std::chrono::steady_clock::now() - started;
            results[c.name] = {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
                               {"error", answer ? std::string("none") : debug_string(answer.error())}};
        }
        return results.dump();
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    const auto results = nlohmann::json::parse(run.result);
    ASSERT_EQ(results.size(), 2U) << results;
    for (const auto& [name, result] : results.items()) {
        EXPECT_TRUE(result["error"].get<std::string>().starts_with("Transport { kind: Timeout")) << name << ": " << result;
        EXPECT_GE(result["ms"].get<int>(), 4990) << name;
        // The resolver would hold the lookup for 30 s; a loaded machine ends the request well before.
        EXPECT_LT(result["ms"].get<int>(), 20000) << name << ": the request waited for the lookup";
    }
    EXPECT_EQ(results["the service's name"]["error"],
              "Transport { kind: Timeout, message: \"timed out while resolving the host name\" }");
}

}  // namespace
}  // namespace glisso_hq_api
