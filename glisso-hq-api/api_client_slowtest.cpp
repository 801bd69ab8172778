// The real time-out of the service client: 5 s for the whole request.

#include "glisso-hq-api/api_client.h"

#include <gtest/gtest.h>

#include "glisso-hq-api/test_service/https_fake.h"

namespace glisso_hq_api {
namespace {

TEST(TimeOut, WholeRequestEndsAfterFiveSeconds) {
    const test::HttpsFake fake;
    const auto client = fake.client();
    EXPECT_EQ(client.timeout(), std::chrono::seconds(5));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.request(Method::Get, fake.base() + "/__stall").call();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().transport(), nullptr);
    EXPECT_EQ(answer.error().transport()->kind, TransportKind::Timeout);
    EXPECT_GE(took, std::chrono::milliseconds(4990));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
}

}  // namespace
}  // namespace glisso_hq_api
