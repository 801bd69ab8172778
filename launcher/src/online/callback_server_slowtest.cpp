// The callback's real head time limit (10 seconds); the other tests inject a short one.
#include "launcher/src/online/callback_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/src/online/loopback_listener.h"
#include "launcher/src/online/online_test_support.h"

namespace launcher::online {
namespace {

using namespace std::chrono_literals;

// Default limits give the real 10 s head time; the client connects and never sends.
TEST(CallbackServerSlow, ASilentClientIsClosedUnansweredAfterTenSeconds) {
    auto listener = *LoopbackListener::bind();
    Fd client = testing::connect_loopback(listener.port());
    auto conn = listener.accept_within(5s);
    ASSERT_TRUE(conn);
    CodeQueue queue;
    // Timed from just before the handler starts, so the accept time is excluded.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_login_callback(std::move(*conn), "state", queue.sender()));
    EXPECT_EQ(testing::read_until_closed(client.get(), 15s), "");
    const auto took = std::chrono::steady_clock::now() - start;
    // The floor is 100 ms under 10 s for clock slack; the 12 s ceiling shows the close came from
    // the head time and not from the 15 s read wait.
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace launcher::online
