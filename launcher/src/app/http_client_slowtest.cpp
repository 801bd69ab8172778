// The HTTP client's stall rule with its real value: an answer that brings nothing for 30 s fails.

#include "launcher/src/app/http_client.h"

#include <gtest/gtest.h>

#include "launcher/src/app/https_test_peer.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(StallTimeOut, AnAnswerStalledForThirtySecondsFailsWithTheTransportError) {
    http_test::Peer peer;
    http_test::Peer::start(peer, "http-peer-stall", 0);
    // The options of the launcher's own client, stall rule included.
    auto client = HttpClient::create({.user_agent = "tandro-hq-launcher/0.1.0",
                                      .extra_ca_pem = http_test::read_text(peer.folder / "ca.pem")});
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->options().stall_timeout, 30s);
    const auto started = std::chrono::steady_clock::now();
    auto response = client->send(http_test::request(peer.url("/stops")), 1 << 20);
    const auto took = std::chrono::steady_clock::now() - started;
    peer.stop();
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().text().find("Operation too slow"), std::string::npos) << response.error().text();
    // The clock decides: never before the 30 s. libcurl averages the speed over its last five
    // seconds (the ten bytes that came before the stall count for that long), and a loaded
    // machine adds its own delays to the start and the end; the upper bound only shows that no
    // longer limit (or none at all) ended the request.
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 120s);
}

}  // namespace
}  // namespace launcher
