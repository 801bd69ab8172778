// The reporter's shutdown and its failures: reports still waiting get one more try, side by side,
// destroy waits on the network until one deadline at most and for a stalled peer only once,
// match-status reports, and a queue thread that ended by a fatal error.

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
        // The first try fails at once; every later one is answered only once 20 wait side by side.
        {"/side/graphql",
         nlohmann::json::array({{{"status", 500}, {"body", "{}"}},
                                {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"hold", 20}}})},
        // The first answer comes at once and fails; every later one is held for a minute.
        {"/late/graphql",
         nlohmann::json::array({{{"status", 500}, {"body", "{}"}},
                                {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"delay_ms", 60000}}})},
        // The first answer is held for 10 s, the others come at once.
        {"/held/graphql",
         nlohmann::json::array({{{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}, {"delay_ms", 10000}},
                                {{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}}})},
        // The first try fails, the later ones succeed with an upload address.
        {"/poison-late/graphql",
         nlohmann::json::array({{{"status", 500}, {"body", "{}"}},
                                {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":"https://@HOST@/poison-late/put"}}})"}}})},
        {"/poison-late/put", {{"body", ""}}},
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
                      std::chrono::milliseconds timeout = glisso_hq_api::kRequestTimeout, std::string iso_path = {},
                      std::optional<std::chrono::milliseconds> wind_down = std::nullopt) {
        test::ensure_osd();
        auto api = fake().client(prefix, "3.1.0", timeout);
        if (iso_path.empty()) iso_path = dir.path() + "/missing.iso";
        users.emplace(api, dir.path(), "3.1.0");
        reporter.emplace(api, *users, iso_path, dir.path(),
                         GameReporterOptions{.timings = {.back_off_unit = back_off_unit, .wind_down = wind_down}});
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

std::size_t count(const std::vector<std::string>& all, const std::string& message) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

TEST(ReporterShutdown, WaitingReportsGetOneMoreTryWithoutPauses) {
    const LogWatch watch;
    const auto osd_before = fakehost::osd_records().size();
    // Pauses of a minute and more: a shutdown that waited for one would take that long.
    Reporter r("/down", 60s);
    r->log_report(report(0));
    r->log_report(report(1));
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "backoff=60000ms"); }));
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    EXPECT_LT(since(started), 30s);
    // The pass that was pausing stops; the final pass gives each report its one try, and each
    // report's lines stay together.
    EXPECT_EQ(messages(test::reporter_lines(watch)),
              (std::vector<std::string>{"Failed to send report", "Processing thread winding down",
                                        "Failed to send report", "Hit max retry limit, dropping report",
                                        "Failed to send report", "Hit max retry limit, dropping report",
                                        "Status report thread winding down"}));
    const auto lines = test::reporter_lines(watch);
    EXPECT_NE(lines[2].find("backoff=0ms"), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("backoff=0ms"), std::string::npos) << lines[4];
    // Only the mode 0 report shows the message.
    EXPECT_EQ(fakehost::osd_records().size(), osd_before + 1);
    EXPECT_EQ(test::requests_below(fake(), "/down").size(), 3U);
}

// The final tries go side by side: the service answers them only once all 20 wait at once, which
// tries made one after the other never do (each would then be answered 503 and given up). The
// first try fails and its pass pauses for a minute, so no try is in flight when shutdown begins.
// The request limit is far above a starved machine's time to open 20 connections at once.
TEST(ReporterShutdown, FinalTriesGoSideBySide) {
    const LogWatch watch;
    const auto before = test::requests_below(fake(), "/side").size();
    constexpr int kReports = 20;
    static_assert(kReports <= kFinalPassConnections);
    Reporter r("/side", 60s, 120s);
    for (int i = 0; i < kReports; ++i) r->log_report(report(1));
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "backoff=60000ms"); }));
    r->shutdown();
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(count(all, "Successfully sent report, popping from queue"), kReports);
    EXPECT_EQ(count(all, "Hit max retry limit, dropping report"), 0U);
    EXPECT_EQ(test::requests_below(fake(), "/side").size(), before + 1 + kReports);
}

// Whatever the request limit, the wind-down sends until its deadline and no longer: a try that
// would start after it is not made, and every report not sent by then is given up with the usual
// lines. The service answers in a minute, within the request limit; the deadline is 1 s. More
// reports than connections at once: those beyond them never start.
TEST(ReporterShutdown, TheWindDownEndsByItsDeadline) {
    const LogWatch watch;
    const auto osd_before = fakehost::osd_records().size();
    constexpr std::size_t kReports = kFinalPassConnections + 8;
    // The first try fails at once and its pass pauses for a minute: no request is in flight when
    // shutdown begins.
    Reporter r("/late", 60s, 120s, {}, 1s);
    for (std::size_t i = 0; i < kReports; ++i) r->log_report(report(0));
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "backoff=60000ms"); }));
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    const auto took = since(started);
    EXPECT_LT(took, 30s) << "waited for the answers instead of the deadline";
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(count(all, "Hit max retry limit, dropping report"), kReports);
    EXPECT_EQ(count(all, "Successfully sent report, popping from queue"), 0U);
    EXPECT_EQ(fakehost::osd_records().size(), osd_before + kReports);
    std::size_t unmade = 0;
    for (const auto& line : test::reporter_lines(watch))
        if (line.find(kWindDownOver) != std::string::npos || line.find(kPeerStalled) != std::string::npos) ++unmade;
    EXPECT_GE(unmade, kReports - kFinalPassConnections) << "at most " << kFinalPassConnections << " tries at once";
}

// Against a service that takes requests and never answers: once one request has timed out during
// the wind-down, no more are made, however many reports and match-status reports wait. The
// deadline is far away here; 20 status reports one after the other would take 60 s.
TEST(ReporterShutdown, AStalledServiceIsWaitedForOnce) {
    const LogWatch watch;
    constexpr auto kLimit = 3s;
    Reporter r("/__stall", 10ms, kLimit, {}, 600s);
    for (int i = 0; i < 10; ++i) r->log_report(report(1));
    for (int i = 0; i < 20; ++i) r->report_match_status("m", "playing", true);
    const auto started = std::chrono::steady_clock::now();
    r->shutdown();
    const auto took = since(started);
    std::cout << "shutdown with 10 reports and 20 status reports against a stalled service (limit 3 s): "
              << took.count() << " ms\n";
    EXPECT_LT(took, 30s);
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(count(all, "Hit max retry limit, dropping report"), 10U);
    EXPECT_EQ(count(all, "Error executing status report request: playing"), 20U);
    std::size_t unmade = 0;
    for (const auto& line : test::reporter_lines(watch))
        if (line.find(kPeerStalled) != std::string::npos) ++unmade;
    EXPECT_GE(unmade, 19U) << "the status reports after the first time-out are not made";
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
    EXPECT_LT(took, 30s) << "the service never answers: only the time-out ends the request";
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

// Starts a replay whose buffer's lock is poisoned: a holder of it failed fatally.
void poison_a_replay_buffer(Reporter& r) {
    r->push_replay_data(std::vector<std::uint8_t>(4000, 0x35));
    std::thread([buffer = r->current_replay_buffer()] {
        try {
            auto held = buffer->lock();
            throw common::Panic{};
        } catch (const common::Panic&) {
        }
    }).join();
}

TEST(ReporterShutdown, AfterTheQueueThreadEndedByAFatalError) {
    common::set_fatal_mode(common::FatalMode::Unwind);  // as the library runs: a fatal error ends its thread
    const LogWatch watch;
    Reporter r("/poison");
    poison_a_replay_buffer(r);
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

// A fatal error during the final tries, which run side by side: the poisoned replay buffer of the
// reports ends the queue thread and every helper of it, shutdown still returns and says so.
TEST(ReporterShutdown, AFatalErrorDuringTheFinalTries) {
    common::set_fatal_mode(common::FatalMode::Unwind);
    const LogWatch watch;
    Reporter r("/poison-late", 60s);
    poison_a_replay_buffer(r);
    for (int i = 0; i < 3; ++i) r->log_report(report(1));
    // The first try failed and its pass pauses: the three reports are left to the final pass.
    ASSERT_TRUE(test::eventually([&] { return test::has_line(watch, "backoff=60000ms"); }));
    r->shutdown();
    const auto all = messages(test::reporter_lines(watch));
    EXPECT_EQ(count(all, "Queue thread failure"), 1U);
    EXPECT_EQ(all.back(), "Status report thread winding down");
    EXPECT_TRUE(test::requests_below(fake(), "/poison-late/put").empty());
    for (const auto& name : fakehost::thread_names()) EXPECT_FALSE(name.starts_with("GameReporterQue")) << name;
}

}  // namespace
}  // namespace game_reporter
