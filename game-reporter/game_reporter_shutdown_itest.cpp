// The reporter's shutdown and its failures: reports still waiting get one more try, destroy waits
// on the network for at most one request limit, match-status reports, and a queue thread that ended
// by a fatal error.

#include "game-reporter/game_reporter.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "common/fatal.h"
#include "game-reporter/test_support.h"

namespace game_reporter {
namespace {

using namespace std::chrono_literals;
using test::HttpsFake;
using test::LogWatch;

const HttpsFake& fake() {
    static const HttpsFake* instance = new HttpsFake(nlohmann::json{
        {"/down/graphql", {{"status", 500}, {"body", "{}"}}},
        {"/status/graphql",
         nlohmann::json::array({{{"body", R"({"data":{"reportOnlineMatchStatus":true}})"}},
                                {{"body", R"({"data":{"reportOnlineMatchStatus":false}})"}},
                                {{"status", 500}, {"body", "{}"}}})},
        {"/poison/graphql",
         {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":"https://@HOST@/poison/put"}}})"}}},
        {"/poison/put", {{"body", ""}}},
        {"/digest/graphql", {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}}},
        {"/slow/graphql", {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"delay_ms", 1500}}},
        // The first answer is held for 10 s, the others come at once.
        {"/held/graphql",
         nlohmann::json::array({{{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"delay_ms", 10000}},
                                {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}}})},
        {"/nulurl/graphql",
         {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":"https://@HOST@/nulurl/put\u0000/other"}}})"}}},
        {"/ctlurl/graphql",
         {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":"https://@HOST@/ctlurl/put\r\nX-Evil: 1"}}})"}}},
        {"/nulurl/put", {{"body", ""}}},
        {"/ctlurl/put", {{"body", ""}}},
    });
    return *instance;
}

struct Reporter {
    fakehost::TempDir dir;
    std::optional<user::UserManager> users;
    std::optional<GameReporter> reporter;

    explicit Reporter(const std::string& prefix, std::chrono::milliseconds back_off_unit = 20ms,
                      std::chrono::milliseconds timeout = glisso_hq_api::kRequestTimeout, std::string iso_path = {}) {
        test::ensure_osd();
        auto api = fake().client(prefix, "3.1.0", timeout);
        if (iso_path.empty()) iso_path = dir.path() + "/missing.iso";
        users.emplace(api, dir.path(), "3.1.0");
        reporter.emplace(api, *users, iso_path, dir.path(),
                         GameReporterOptions{.timings = {.back_off_unit = back_off_unit}});
    }
    GameReporter* operator->() { return &*reporter; }
};

GameReport report(std::uint8_t mode) {
    return GameReport{.uid = "uid-1", .mode = mode, .match_id = "m", .play_key = "key-1"};
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const auto at = line.find("message=");
        const auto end = line.find(" error=", at);
        out.push_back(line.substr(at + 8, (end == std::string::npos ? line.size() - 2 : end) - at - 8));
    }
    return out;
}

TEST(ReporterShutdown, WaitingReportsGetOneMoreTryWithoutPauses) {
    const LogWatch watch;
    const auto osd_before = fakehost::osd_records().size();
    // Pauses of 10 s and more: a test that waited for one would show in its time.
    Reporter r("/down", 10s);
    r->log_report(report(0));
    r->log_report(report(1));
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "backoff=10000ms"); }));
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(messages(test::reporter_lines(watch)),
              (std::vector<std::string>{"Failed to send report", "Failed to send report",
                                        "Hit max retry limit, dropping report", "Failed to send report",
                                        "Hit max retry limit, dropping report", "Processing thread winding down",
                                        "Status report thread winding down"}));
    const auto lines = test::reporter_lines(watch);
    EXPECT_NE(lines[1].find("backoff=0ms"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("backoff=0ms"), std::string::npos) << lines[3];
    // Only the mode 0 report shows the message.
    EXPECT_EQ(fakehost::osd_records().size(), osd_before + 1);
    EXPECT_EQ(test::requests_below(fake(), "/down").size(), 3U);
}

TEST(ReporterShutdown, WaitsOnAStalledServiceForAtMostOneRequestLimit) {
    // Requests to a path below /__stall are read and never answered.
    const LogWatch watch;
    constexpr auto kLimit = 1500ms;
    Reporter r("/__stall", 10ms, kLimit);
    for (int i = 0; i < 3; ++i) r->log_report(report(1));
    for (int i = 0; i < 3; ++i) r->report_match_status("m", "playing", true);
    std::this_thread::sleep_for(200ms);  // both threads are inside a request now
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    // Without the shared limit: three reports and three status reports of 1.5 s each at least.
    EXPECT_LT(took, kLimit + 1500ms);
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(std::count(all.begin(), all.end(), "Hit max retry limit, dropping report"), 3);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Error executing status report request: playing"), 3);
}

// Against a service that answers, slowly: every report still queued at destroy is sent, each with
// a request limit of its own (the limit is 5 s, each answer takes 1.5 s).
TEST(ReporterShutdown, ASlowServiceStillGetsEveryQueuedReport) {
    const LogWatch watch;
    const auto before = test::requests_below(fake(), "/slow").size();
    Reporter r("/slow");
    for (int i = 0; i < 5; ++i) r->log_report(report(0));
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "shutdown with 5 reports against a service answering in 1.5 s: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(std::count(all.begin(), all.end(), "Successfully sent report, popping from queue"), 5);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Hit max retry limit, dropping report"), 0);
    EXPECT_EQ(test::requests_below(fake(), "/slow").size(), before + 5);
    // Bounded all the same: at most one request limit per report.
    EXPECT_LT(took, 5 * glisso_hq_api::kRequestTimeout + 5s);
}

// Against a service that takes requests and never answers: once one request has timed out, destroy
// waits no more, however many reports are queued.
TEST(ReporterShutdown, AHangingServiceIsWaitedForOnce) {
    const LogWatch watch;
    constexpr auto kLimit = 1500ms;
    Reporter r("/__stall", 10ms, kLimit);
    for (int i = 0; i < 5; ++i) r->log_report(report(1));
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "shutdown with 5 reports against a hanging service (limit 1.5 s): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // One request limit, and slack for a machine under load; five limits would be 7.5 s.
    EXPECT_LT(took, kLimit + 4s);
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(std::count(all.begin(), all.end(), "Hit max retry limit, dropping report"), 5);
    std::size_t timed_out = 0;
    for (const auto& line : test::reporter_lines(watch))
        if (line.find("kind: Timeout") != std::string::npos && line.find(kOutOfTime) == std::string::npos) ++timed_out;
    EXPECT_EQ(timed_out, 1U) << "only one request waited for its time-out";
}

// Queuing a report takes the queue's lock only to append: a request in flight holds nothing the
// emulator's thread waits for.
TEST(ReportQueue, LoggingAReportNeverWaitsBehindARequest) {
    Reporter r("/held", 20ms, 60s);
    const auto before = test::requests_below(fake(), "/held").size();
    r->log_report(report(1));
    ASSERT_TRUE(test::eventually([&] { return test::requests_below(fake(), "/held").size() == before + 1; }));
    // The first answer is held for 10 s from here on; the second report is queued meanwhile.
    auto second = std::async(std::launch::async, [&] { r->log_report(report(1)); });
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready) << "log_report waited behind the request in flight";
    second.wait();
    r->shutdown();
}

// An upload address that the HTTP client would cut at a NUL, or that carries a line break into the
// request, is not used: no upload, one WARN line, and the report still counts as sent.
TEST(ReplayUpload, AnAddressHoldingAControlByteIsRefused) {
    for (const std::string prefix : {"/nulurl", "/ctlurl"}) {
        SCOPED_TRACE(prefix);
        const LogWatch watch;
        Reporter r(prefix);
        r->push_replay_data(std::vector<std::uint8_t>(4000, 0x35));
        r->log_report(report(1));
        r->shutdown();
        EXPECT_TRUE(test::requests_below(fake(), prefix + "/put").empty());
        EXPECT_TRUE(test::has_line(watch, "WARN[GLISSO_EXT_ONLINE]: message=Refusing a replay upload address that holds a control byte length="));
        EXPECT_TRUE(test::has_line(watch, "Successfully sent report, popping from queue"));
        EXPECT_FALSE(test::has_line(watch, "Failed to upload replay data"));
    }
}

TEST(MatchStatus, SentNowOrLaterWithTheSignedInUser) {
    const LogWatch watch;
    Reporter r("/status");
    // Signed out: sent with empty texts all the same.
    r->report_match_status("match-a", "started", false);
    // Signed in: the user's uid and play key.
    {
        std::ofstream(r.dir.path() + "/user.json")
            << R"({"uid":"u-7","playKey":"pk-7","displayName":"D","connectCode":"C#1","latestVersion":"3.0.0"})";
    }
    ASSERT_TRUE(r.users->attempt_login());
    r->report_match_status("match-b", "playing", true);
    r->report_match_status("match-c", "ended", true);
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "request: ended"); }));
    r->shutdown();

    std::vector<nlohmann::json> sent;
    for (const auto& req : test::requests_below(fake(), "/status/graphql"))
        sent.push_back(nlohmann::json::parse(req["body"].get<std::string>())["variables"]["report"]);
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0], nlohmann::json({{"fbUid", ""}, {"matchId", "match-a"}, {"playKey", ""}, {"status", "started"}}));
    EXPECT_EQ(sent[1], nlohmann::json({{"fbUid", "u-7"}, {"matchId", "match-b"}, {"playKey", "pk-7"}, {"status", "playing"}}));
    const auto lines = test::reporter_lines(watch);
    std::vector<std::string> status_lines;
    for (const auto& l : lines)
        if (l.find("status report request") != std::string::npos) status_lines.push_back(l);
    ASSERT_EQ(status_lines.size(), 3U);
    EXPECT_EQ(status_lines[0], "INFO[GLISSO_EXT_ONLINE]: message=Successfully executed status report request: started \n");
    EXPECT_EQ(status_lines[1], "ERROR[GLISSO_EXT_ONLINE]: message=Error executing status report request: playing value=false \n");
    EXPECT_TRUE(status_lines[2].starts_with(
        "ERROR[GLISSO_EXT_ONLINE]: message=Error executing status report request: ended error=Request(Status { code: 500"))
        << status_lines[2];
}

TEST(MatchStatus, SentAtOnceReturnsWithinTheRequestLimit) {
    const LogWatch watch;
    constexpr auto kLimit = 800ms;
    Reporter r("/__stall", 20ms, kLimit);
    const auto started = std::chrono::steady_clock::now();
    r->report_match_status("m", "started", false);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kLimit - 50ms);
    EXPECT_LT(took, kLimit + 1500ms);
    const auto lines = test::reporter_lines(watch);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("message=Error executing status report request: started error=Request(Transport { kind: Timeout"),
              std::string::npos)
        << lines[0];
}

TEST(ReportQueue, ReportsCarryTheDigestOnceTheCheckHasOne) {
    const fakehost::TempDir images;
    const std::string image = images.path() + "/game.iso";
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 100000; ++i) out.put(static_cast<char>(i * 7));
    }
    const auto md5sum = fakehost::run_program({"md5sum", image});
    ASSERT_EQ(md5sum.exit_code, 0);
    const std::string digest = md5sum.stdout_text.substr(0, 32);

    const struct {
        std::string iso;
        std::string iso_hash;
    } cases[] = {{image, digest}, {images.path() + "/missing.iso", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        const auto before = test::requests_below(fake(), "/digest").size();
        Reporter r("/digest", 20ms, glisso_hq_api::kRequestTimeout, c.iso);
        ASSERT_TRUE(test::eventually([&] {
            const auto kind = r->iso_md5_check().kind;
            return kind != IsoMd5CheckState::Kind::NotStarted && kind != IsoMd5CheckState::Kind::Running;
        }));
        r->log_report(report(1));
        ASSERT_TRUE(test::eventually([&] { return test::requests_below(fake(), "/digest").size() == before + 1; }));
        r->shutdown();
        const auto sent = test::requests_below(fake(), "/digest").back();
        EXPECT_EQ(nlohmann::json::parse(sent["body"].get<std::string>())["variables"]["report"]["isoHash"], c.iso_hash);
    }
}

TEST(ReporterShutdown, AfterTheQueueThreadEndedByAFatalError) {
    common::set_fatal_mode(common::FatalMode::Unwind);  // as the library runs: a fatal error ends its thread
    const LogWatch watch;
    Reporter r("/poison");
    r->push_replay_data(std::vector<std::uint8_t>(4000, 0x35));
    // A holder of the replay buffer's lock failed fatally: the lock is poisoned.
    std::thread([buffer = r->current_replay_buffer()] {
        try {
            auto held = buffer->lock();
            throw common::Panic{};
        } catch (const common::Panic&) {
        }
    }).join();
    r->log_report(report(1));  // sent; the upload meets the poisoned lock and ends the queue thread
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& name : fakehost::thread_names())
            if (name.starts_with("GameReporterQue")) return false;
        return true;
    }));
    r->log_report(report(1));
    r->shutdown();
    EXPECT_EQ(messages(test::reporter_lines(watch)),
              (std::vector<std::string>{"Successfully sent report, popping from queue",
                                        "Unable to lock queue, dropping report",
                                        "Unable to dispatch ReportAvailable notification",
                                        "Failed to send shutdown notification to queue processing thread, may hang",
                                        "Queue thread failure", "Status report thread winding down"}));
    EXPECT_TRUE(test::requests_below(fake(), "/poison/put").empty());
}

}  // namespace
}  // namespace game_reporter
