// The wind-down at its real times: the 5 s request limit and the deadline of two of them.

#include <gtest/gtest.h>

#include <iostream>

#include "game-reporter/game_reporter.h"
#include "game-reporter/test_support.h"

namespace game_reporter {
namespace {

using namespace std::chrono_literals;

// A backlog of 20 reports at destroy, against a service that answers each in 4.9 s, just inside the
// request limit. One after the other that is 98 s; the final tries go side by side, after the one
// try already in flight, and all of them reach the service before the deadline, 10 s after destroy
// began.
TEST(WindDownRealTimes, ABacklogReachesASlowServiceBeforeTheDeadline) {
    const test::HttpsFake fake(nlohmann::json{
        {"/slow/graphql", {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"delay_ms", 4900}}}});
    test::ensure_osd();
    const test::LogWatch watch;
    const fakehost::TempDir dir;
    const auto api = fake.client("/slow");
    user::UserManager users(api, dir.path(), "3.1.0");
    std::optional<GameReporter> reporter(std::in_place, api, users, dir.path() + "/missing.iso", dir.path());
    constexpr std::size_t kReports = 20;
    for (std::size_t i = 0; i < kReports; ++i)
        reporter->log_report(GameReport{.uid = "uid-1", .mode = 1, .match_id = "m", .play_key = "key-1",
                                        .game_index = static_cast<std::uint32_t>(i)});
    const auto started = std::chrono::steady_clock::now();
    reporter.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    const auto received = test::requests_below(fake, "/slow").size();
    std::size_t sent = 0;
    std::size_t given_up = 0;
    for (const auto& line : test::reporter_lines(watch)) {
        if (line.find("Successfully sent report") != std::string::npos) ++sent;
        if (line.find("Hit max retry limit") != std::string::npos) ++given_up;
    }
    std::cout << "destroy with " << kReports << " reports against a service answering in 4.9 s: " << took.count()
              << " ms; the service received " << received << ", answered in time " << sent << ", given up "
              << given_up << "\n";
    EXPECT_EQ(received, kReports);
    EXPECT_EQ(sent + given_up, kReports);
    // The deadline ends it at 10 s; one after the other it would take 98 s.
    EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace game_reporter
