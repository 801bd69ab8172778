// The user manager's real waits, against the loopback HTTPS stand-in of the service: the watcher's
// 500 ms between attempts, the account link's 2 s before a poll, and the ranked result's 1 s after
// a failure and 3 s after an answer without a change.

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"
#include "user/user_manager.h"

namespace user {
namespace {

using Clock = std::chrono::steady_clock;
using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;
using test::lines_starting;
using std::chrono::milliseconds;

// Wraps a participant object in a 200 reply whose body is the serialized
// data.getRankedMatchPersonalResult.participant shape the rank fetch reads.
nlohmann::json result(const nlohmann::json& participant) {
    return {{"status", 200},
            {"body", nlohmann::json{{"data", {{"getRankedMatchPersonalResult", {{"participant", participant}}}}}}.dump()}};
}

class UserRealTimes : public test::ServiceSuite {
protected:
    static void SetUpTestSuite() {
        const nlohmann::json change = result({{"ordinal", 1000}, {"ratingUpdateCount", 10}, {"ratingChange", 5}});
        // The /fail and /nochange routes each hold two replies, a 500 or an answer with only an
        // ordinal and then the change, so each rank test reaches a result only after one retry.
        nlohmann::json routes = {
            {"/fail/graphql", nlohmann::json::array({{{"status", 500}, {"body", "{}"}}, change})},
            {"/nochange/graphql", nlohmann::json::array({result({{"ordinal", 1000}}), change})},
            {"/client/link", {{"status", 200}, {"body", R"({"pollToken":"t","verifyUrl":"https://web.glisso.test/l"})"}}},
            {"/client/link/t", {{"status", 404}, {"body", "{}"}}},
        };
        start_service(routes);
    }
    UserManager manager(const std::string& prefix = "") const {
        UserManagerOptions options;
        options.open_browser = [](const std::string&) { return common::Result<void>{}; };
        // The prefix picks which route set this manager's client calls, and the stubbed
        // open_browser reports success without opening anything.
        return UserManager(fake_->client(prefix), dir_.path(), "3.1.0", std::move(options));
    }
};

// Fractional seconds, so the bounds below can be compared directly.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST_F(UserRealTimes, TheWatcherTriesEvery500msAndFindsAFileWrittenAfter3s) {
    const std::string file = dir_.path() + "/user.json";
    std::filesystem::create_directory(file);  // unreadable: every attempt logs, so attempts can be counted
    const auto m = manager();
    const LogWatch log;
    m.watch_for_login();
    std::this_thread::sleep_for(milliseconds(3000));
    const auto attempts = lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to read user.json").size();
    // At 500 ms spacing, 3000 ms holds six intervals; the 5 to 8 bounds leave room for scheduling
    // jitter.
    EXPECT_GE(attempts, 5U);
    EXPECT_LE(attempts, 8U) << "about seven attempts in 3 s";

    // The directory must go before a file can be written at the same path.
    std::filesystem::remove(file);
    test::write_text(file, test::user_json("late-uid"));
    const auto written = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return m.is_logged_in(); }));
    EXPECT_LT(seconds_since(written), 2.0) << "within 500 ms of the file's arrival, plus the fetch";
}

TEST_F(UserRealTimes, RankResultWaits1sAfterAFailureAnd3sAfterNoChange) {
    struct Case {
        std::string prefix;
        double at_least;
    };
    // Each case uses its own manager and prefix, so the two retry waits are timed separately.
    for (const Case& c : {Case{"/fail", 1.0}, Case{"/nochange", 3.0}}) {
        SCOPED_TRACE(c.prefix);
        const auto m = manager(c.prefix);
        const auto start = Clock::now();
        m.fetch_match_result("m", 0);
        ASSERT_TRUE(test::eventually([&] { return m.fetch_status() == RankFetchStatus::Fetched; }));
        const double took = seconds_since(start);
        EXPECT_GE(took, c.at_least);
        // The upper bound is the wait plus 2.5 s for fetches, so /fail must finish within 1.0 to
        // 3.5 s and /nochange within 3.0 to 5.5 s.
        EXPECT_LT(took, c.at_least + 2.5);
        EXPECT_EQ(m.rank_info(0).rank.rating_update_count, 11U);
    }
}

TEST_F(UserRealTimes, TheLinkPollsAfter2s) {
    const auto m = manager();
    const LogWatch log;
    const auto start = Clock::now();
    m.open_login_page();
    // The link reply hands out poll token t, and /client/link/t answers 404, so the first poll
    // ends the link.
    ASSERT_TRUE(test::eventually([] { return !link_in_progress(); }));
    const double took = seconds_since(start);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 4.5);
    // Exactly one log line shows that the 404 poll ended linking without a retry.
    EXPECT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=[User] Linking failed error=\"link expired\"").size(), 1U);
}

}  // namespace
}  // namespace user
