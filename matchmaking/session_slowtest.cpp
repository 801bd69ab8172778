// The session's time rules at their real values, once: one ping after 5 s of silence, the
// connection given up after 15 s, the ticket resumed after a 1 s wait.

#include "matchmaking/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "glisso-hq-api/test_service/recorded_logging.h"
#include "testing/fake-mm/fake_mm_server.h"

namespace matchmaking {
namespace {

using Json = nlohmann::json;

TEST(SessionRealTime, PingAfterFiveSecondsLossAfterFifteenResumeAfterOne) {
    glisso_hq_api::test::LogWatch watch;
    const std::string joined = R"({"type":"joined","ticketId":"t1","token":"k1"})";
    const std::string match = R"({"type":"match","matchId":"m1"})";
    const Json connections = {
        Json{{{"wait", "join"}}, {{"send", joined}}, {{"wait", "ping"}}},
        Json{{{"wait", "resume"}}, {{"send", joined}}, {{"send", match}}},
    };
    glisso::testing::FakeMmServer server(Json{{"connections", connections}}.dump());

    auto shared = std::make_shared<SessionShared>();
    shared->store_state(MatchmakingState::Joining);
    JoinMessage join;
    join.nat_type = "unknown";
    matchmaking_thread_main(SessionStart{join, server.url(), {}, shared, SessionTimings{}, {}});
    EXPECT_EQ(shared->state.load(), 3);

    double joined_at = -1, ping_at = -1, resume_at = -1, first_open = -1, second_open = -1;
    for (const auto& e : server.transcript()) {
        const double t = e["t"].get<double>();
        if (e["event"] == "open") (first_open < 0 ? first_open : second_open) = t;
        if (e["event"] != "message") continue;
        const std::string text = e["text"];
        if (text.find("\"join\"") != std::string::npos) joined_at = t;  // answered at once
        if (text == R"({"type":"ping"})") ping_at = t;
        if (text.find("\"resume\"") != std::string::npos) resume_at = t;
    }
    ASSERT_GE(ping_at, 0);
    EXPECT_GE(ping_at - joined_at, 4990);
    EXPECT_LT(ping_at - joined_at, 5600);
    // Lost 15 s after the last message from the service, then a 1 s wait before reconnecting.
    EXPECT_GE(second_open - joined_at, 15990);
    EXPECT_LT(second_open - joined_at, 17000);
    EXPECT_GT(resume_at, second_open);

    std::size_t pings = 0;
    for (const auto& m : server.messages()) pings += m == R"({"type":"ping"})";
    EXPECT_EQ(pings, 1u) << "one ping per silence";
    bool logged_loss = false;
    for (const auto& l : watch.lines()) logged_loss |= l.find("Nothing from the service for 15.") != std::string::npos;
    EXPECT_TRUE(logged_loss);
}

}  // namespace
}  // namespace matchmaking
