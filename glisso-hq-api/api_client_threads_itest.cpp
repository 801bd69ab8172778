// Many threads on one agent at once, against a service that drops connections under them.

#include "glisso-hq-api/api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "glisso-hq-api/test_service/https_fake.h"

namespace glisso_hq_api {
namespace {

TEST(Threads, ManyThreadsShareOneAgentWhileTheServiceDropsConnections) {
    constexpr int kThreads = 32;
    constexpr int kRequests = 300;
    // Every 7th connection is closed after its first answer without a word to the client.
    const test::HttpsFake service(nlohmann::json{{"/ok", {{"status", 200}, {"body", "fine"}}}}, 7);
    const auto client = service.client();
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::string first_failure;
    std::mutex failure_mutex;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, copy = client] {
                for (int i = 0; i < kRequests; ++i) {
                    const auto answer = (i % 2 ? copy.request(Method::Get, service.base() + "/ok").call()
                                               : copy.request(Method::Post, service.base() + "/ok").send_json({{"i", i}}));
                    if (answer && answer->body == "fine") {
                        ++succeeded;
                        continue;
                    }
                    ++failed;
                    const std::lock_guard guard(failure_mutex);
                    if (first_failure.empty()) first_failure = answer ? answer->body : debug_string(answer.error());
                }
            });
    }
    EXPECT_EQ(succeeded.load(), kThreads * kRequests);
    EXPECT_EQ(failed.load(), 0) << first_failure;
}

}  // namespace
}  // namespace glisso_hq_api
