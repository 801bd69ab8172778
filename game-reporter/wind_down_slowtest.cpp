// The wind-down at its real times: the 5 s request limit and the deadline of two of them.
//
// Each test destroys the reporter with a backlog of 20 reports while the first one's try is at the
// service, and accounts for every report on both sides: the client sent it or gave it up (never
// both, never twice), the service saw it at most as often as the client tried it, and every upload
// carried the replay of the report whose answer named its address. A slow machine may turn a try
// into a time-out, so only the outcomes the rule fixes whatever the machine's speed are asserted
// exactly: none given up where the service answers well within the limits, every report at the
// service where the final tries start with a whole request limit, and no final try sent where the
// deadline leaves them less time than the service needs.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "game-reporter/game_reporter.h"
#include "game-reporter/test_support.h"

namespace game_reporter {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReports = 20;
// Answers for every try the rule allows: a normal try of the first report and one final try each.
constexpr std::size_t kAnswers = kReports + 1;

std::vector<std::uint8_t> replay_of(std::size_t game_index) {
    std::vector<std::uint8_t> replay(4000, static_cast<std::uint8_t>(0x40 + game_index));
    replay[0] = 0x35;  // starts a new replay buffer
    return replay;
}

// The service's answer to its nth mutation: success after `delay`, with an upload address of its
// own (/up/n, or an address where the storage never answers).
nlohmann::json answer(std::size_t n, std::chrono::milliseconds delay, bool storage_stalls = false) {
    const std::string url = "https://@HOST@/" + std::string(storage_stalls ? "__stall" : "up") + "/" + std::to_string(n);
    return {{"body", nlohmann::json{{"data", {{"reportOnlineGame", {{"success", true}, {"uploadUrl", url}}}}}}.dump()},
            {"delay_ms", delay.count()}};
}

struct Outcome {
    std::chrono::milliseconds took{};
    std::vector<std::uint32_t> tried;  // the game index of the service's nth mutation
    std::map<std::size_t, std::string> uploads;  // n -> the raw replay (hex) PUT to the nth answer's address
    std::size_t sent = 0;  // "Successfully sent report"
    std::size_t failed_tries = 0;  // "Failed to send report"
    std::size_t given_up = 0;  // "Hit max retry limit, dropping report"
    std::size_t failed_uploads = 0;  // "Failed to upload replay data"
    std::vector<std::string> failures;  // the "Failed to send report" lines that are no time-out
    std::size_t not_made = 0;  // tries refused: the deadline had passed, or a try had timed out
    bool first_try_timed_out = false;  // the try in flight when destroy began
};

// Queues the backlog, destroys the reporter once the service holds the first try, and collects
// what both sides saw.
Outcome destroy_with_backlog(const nlohmann::json& answers, const std::string& what) {
    nlohmann::json routes{{"/slow/graphql", answers}};
    for (std::size_t n = 0; n < kAnswers; ++n) routes["/up/" + std::to_string(n)] = {{"body", ""}};
    const test::HttpsFake fake(routes);
    test::ensure_osd();
    const test::LogWatch watch;
    const fakehost::TempDir dir;
    const auto api = fake.client("/slow", "3.1.0", glisso_hq_api::kRequestTimeout);  // the service's own 5 s
    user::UserManager users(api, dir.path(), "3.1.0");
    std::optional<GameReporter> reporter(std::in_place, api, users, dir.path() + "/missing.iso", dir.path());
    for (std::size_t i = 0; i < kReports; ++i) {
        reporter->push_replay_data(replay_of(i));
        reporter->log_report(GameReport{.uid = "uid-1", .mode = 1, .match_id = "m", .play_key = "key-1",
                                        .game_index = static_cast<std::uint32_t>(i)});
    }
    EXPECT_TRUE(test::eventually([&] { return !test::requests_below(fake, "/slow/graphql").empty(); }, 60s))
        << "the first try reaches the service";
    const auto started = std::chrono::steady_clock::now();
    reporter.reset();
    Outcome out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    for (const auto& request : test::requests_below(fake, "/")) {
        const std::string path = request["path"].get<std::string>();
        if (path == "/slow/graphql") {
            const auto body = nlohmann::json::parse(request["body"].get<std::string>());
            out.tried.push_back(body["variables"]["report"]["gameIndex"].get<std::uint32_t>());
        } else if (path.starts_with("/up/")) {
            const auto n = std::stoul(path.substr(4));
            EXPECT_FALSE(out.uploads.contains(n)) << "one upload per address: " << path;
            out.uploads[n] = test::decode_upload(request["body_hex"].get<std::string>()).value("raw", "undecodable");
        }
    }
    bool first_outcome = true;
    for (const auto& line : test::reporter_lines(watch)) {
        const bool sent = line.find("message=Successfully sent report") != std::string::npos;
        const bool failed = line.find("message=Failed to send report") != std::string::npos;
        if (first_outcome && (sent || failed)) {
            first_outcome = false;
            out.first_try_timed_out = failed;
        }
        if (sent) ++out.sent;
        if (line.find("message=Hit max retry limit, dropping report") != std::string::npos) ++out.given_up;
        if (line.find("message=Failed to upload replay data") != std::string::npos) ++out.failed_uploads;
        if (line.find(kWindDownOver) != std::string::npos || line.find(kPeerStalled) != std::string::npos)
            ++out.not_made;
        if (line.find("message=Failed to send report") != std::string::npos) {
            ++out.failed_tries;
            if (line.find("kind: Timeout") == std::string::npos) out.failures.push_back(line);
        }
    }
    std::cout << what << ": destroy took " << out.took.count() << " ms; the service received " << out.tried.size()
              << " tries, the storage " << out.uploads.size() << " uploads; the client sent " << out.sent
              << ", gave up " << out.given_up << " (" << out.failed_tries << " failed tries), "
              << out.failed_uploads << " uploads failed\n";
    return out;
}

// What holds whatever the machine's speed: each report ends once on the client's side, a try fails
// only by time (the service always answers success), the service sees a report again only after a
// failed try, a report it never saw was given up, and each upload carries its own report's replay.
void expect_each_report_accounted_for(const Outcome& out) {
    EXPECT_EQ(out.sent + out.given_up, kReports) << "each report is sent or given up, once";
    EXPECT_TRUE(out.failures.empty()) << "a try failed for another reason than time: " << out.failures.front();
    EXPECT_LE(out.tried.size(), out.sent + out.failed_tries) << "the service saw no try the client did not make";
    const std::set<std::uint32_t> distinct(out.tried.begin(), out.tried.end());
    for (const auto index : distinct) EXPECT_LT(index, kReports);
    EXPECT_LE(out.tried.size() - distinct.size(), out.failed_tries - out.given_up)
        << "a report reaches the service again only when an earlier try of it failed and was retried";
    EXPECT_LE(kReports - distinct.size(), out.given_up) << "a report the service never saw was given up";
    EXPECT_GE(distinct.size(), out.sent) << "every report sent reached the service";

    EXPECT_LE(out.uploads.size(), out.sent) << "only a report that was sent uploads its replay";
    EXPECT_LE(out.sent, out.uploads.size() + out.failed_uploads) << "each report sent uploads, or says why not";
    for (const auto& [n, raw] : out.uploads) {
        ASSERT_LT(n, out.tried.size()) << "an upload to an address the service never gave";
        EXPECT_EQ(raw, test::hex(replay_of(out.tried[n]))) << "upload " << n << " of report " << out.tried[n];
    }
}

// A service that answers each report in 2 s, well within the 5 s request limit: the final tries go
// side by side, so the backlog is done long before the deadline and nothing is given up. One after
// the other the tries would take 40 s, and those past the deadline would be given up.
TEST(WindDownRealTimes, NothingIsGivenUpWhenTheServiceAnswersWellWithinTheLimits) {
    nlohmann::json answers = nlohmann::json::array();
    for (std::size_t n = 0; n < kAnswers; ++n) answers.push_back(answer(n, 2000ms));
    const Outcome out = destroy_with_backlog(answers, "a service answering in 2 s");
    expect_each_report_accounted_for(out);
    EXPECT_EQ(out.given_up, 0u);
    EXPECT_EQ(out.sent, kReports);
    EXPECT_EQ(out.failed_tries, 0u);
    EXPECT_EQ(std::set<std::uint32_t>(out.tried.begin(), out.tried.end()).size(), kReports);
    EXPECT_EQ(out.tried.size(), kReports) << "none twice";
    EXPECT_EQ(out.uploads.size(), kReports);
    EXPECT_EQ(out.failed_uploads, 0u);
}

// A service that answers each report in 4.9 s, just inside the request limit. One after the other
// that is 98 s; the final tries start side by side when the try in flight ends, each with a whole
// request limit before the deadline (10 s after destroy began), so every one is made, and on a
// machine that opens their connections in time every report reaches the service. Whether an answer then beats its time-out depends on the machine (0.1 s to spare,
// handshake included), so a report given up is allowed here, as long as it is accounted for. The
// try in flight is answered in 4 s: were it to time out, the final tries would rightly go unmade
// (a stalled service is not waited for again).
TEST(WindDownRealTimes, ABacklogReachesASlowServiceBeforeTheDeadline) {
    nlohmann::json answers = nlohmann::json::array({answer(0, 4000ms)});
    for (std::size_t n = 1; n < kAnswers; ++n) answers.push_back(answer(n, 4900ms));
    const Outcome out = destroy_with_backlog(answers, "a service answering in 4.9 s");
    expect_each_report_accounted_for(out);
    if (!out.first_try_timed_out) EXPECT_EQ(out.not_made, 0u) << "a final try was not made";
    // The deadline ends it at 10 s; one after the other it would take 98 s.
    EXPECT_LT(out.took, 40s);
}

// The first report is answered in 2.5 s, then its upload meets a storage that never answers and
// keeps its whole 5 s limit: the final tries start about 7.5 s after destroy began, with about
// 2.5 s left until the deadline, against a service that needs 4.5 s. The deadline, not the request
// limit, bounds them: all 19 are given up, however fast the machine (a slow one only starts them
// later). With a request limit of their own they would all be sent, 12 s after destroy began.
TEST(WindDownRealTimes, TheDeadlineBoundsFinalTriesThatStartLate) {
    nlohmann::json answers = nlohmann::json::array({answer(0, 2500ms, true)});
    for (std::size_t n = 1; n < kAnswers; ++n) answers.push_back(answer(n, 4500ms));
    const Outcome out = destroy_with_backlog(answers, "a stalled upload, then a service answering in 4.5 s");
    expect_each_report_accounted_for(out);
    EXPECT_EQ(out.sent, 1u);
    EXPECT_EQ(out.given_up, kReports - 1);
    EXPECT_EQ(out.failed_uploads, 1u);
    EXPECT_LT(out.took, 40s);
}

}  // namespace
}  // namespace game_reporter
