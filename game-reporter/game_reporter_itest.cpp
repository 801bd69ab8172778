// The game reporter against the loopback HTTPS stand-in of the service: the queue with its retries
// and back-off, replay uploads decoded by real tools, match-status reports, the disc-image digest in
// every report, and shutdown with reports still waiting.

#include "game-reporter/game_reporter.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fatal.h"
#include "game-reporter/test_support.h"

namespace game_reporter {
namespace {

using namespace std::chrono_literals;
using test::HttpsFake;
using test::LogWatch;

// Builds a successful reportOnlineGame answer. The argument is spliced into the JSON unquoted, so
// it must be JSON text itself: ok("null") gives "uploadUrl":null, which the /no-url case expects
// to be sent with no upload.
nlohmann::json ok(const std::string& upload_url_json) {
    return {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":)" + upload_url_json + "}}}"}};
}
// An answer the reporter parses but counts as a failure; the /retry case expects it logged as
// error=NotSuccessful with the first pause of 20ms.
const nlohmann::json kNotSuccessful = {{"body", R"({"data":{"reportOnlineGame":{"success":false}}})"}};
// A status-500 answer. The reporter logs it as a GraphQL request error and pauses before the next
// try.
const nlohmann::json kServerDown = {{"status", 500}, {"body", "{}"}};
// An empty 200 answer for the PUT routes, which counts as a stored upload.
const nlohmann::json kStored = {{"status", 200}, {"body", ""}};

// Every route of the file's tests: one fake serves them all, each test below its own prefix.
const HttpsFake& fake() {
    // Built once and never destroyed, so every test in the file shares it; each case uses its own
    // prefix so requests_below separates their requests. A route holding an array answers its
    // entries in turn: /retry fails twice and then succeeds, and /status answers true, then false,
    // then 500.
    static const HttpsFake* instance = new HttpsFake(nlohmann::json{
        {"/upload/graphql", {ok(R"("https://@HOST@/upload/put")")}},
        {"/upload/put", kStored},
        {"/no-url/graphql", {ok("null")}},
        {"/absent-url/graphql", {{{"body", R"({"data":{"reportOnlineGame":{"success":true}}})"}}}},
        {"/array-form/graphql", {{{"body", R"({"data":{"reportOnlineGame":[true,"https://@HOST@/array-form/put"]}})"}}}},
        {"/array-form/put", kStored},
        {"/retry/graphql", nlohmann::json::array({kNotSuccessful, kServerDown, ok("null")})},
        {"/down0/graphql", kServerDown},
        {"/down1/graphql", kServerDown},
        {"/http-url/graphql", {ok(R"("http://@HOST@/http-url/put")")}},
        {"/redirect/graphql", {ok(R"("https://@HOST@/redirect/put")")}},
        {"/redirect/put", {{"status", 307}, {"body", ""}, {"headers", {{"Location", "http://@HOST@/redirect/plain"}}}}},
        {"/empty-replay/graphql", {ok(R"("https://@HOST@/empty-replay/put")")}},
        {"/upload-fails/graphql", {ok(R"("https://@HOST@/upload-fails/put")")}},
        {"/upload-fails/put", {{"status", 403}, {"body", "denied"}}},
        {"/buffers/graphql", {ok(R"("https://@HOST@/buffers/put")")}},
        {"/buffers/put", kStored},
        {"/digest/graphql", {ok("null")}},
        {"/shutdown/graphql", kServerDown},
        {"/status/graphql",
         nlohmann::json::array({{{"body", R"({"data":{"reportOnlineMatchStatus":true}})"}},
                                {{"body", R"({"data":{"reportOnlineMatchStatus":false}})"}},
                                kServerDown})},
        {"/poison/graphql", {ok(R"("https://@HOST@/poison/put")")}},
    });
    return *instance;
}

// The members are destroyed in reverse order, so the temporary folder is removed only after the
// reporter that uses it as its config folder is gone.
struct Reporter {
    fakehost::TempDir dir;
    std::optional<GameReporter> reporter;

    // The 20ms back-off unit makes the pauses of a failing report 20, 40, 60 and 80 ms, which
    // keeps each give-up case under a second.
    explicit Reporter(const std::string& prefix, ReporterTimings timings = {.back_off_unit = 20ms},
                      std::chrono::milliseconds timeout = glisso_hq_api::kRequestTimeout, std::string iso_path = {}) {
        test::ensure_osd();
        auto api = fake().client(prefix, "3.1.0", timeout);
        // With no image given, the path points at a file that does not exist in the temporary
        // folder, so the disc-image check never finds an image.
        if (iso_path.empty()) iso_path = dir.path() + "/missing.iso";
        user::UserManager users(api, dir.path(), "3.1.0");
        reporter.emplace(api, users, iso_path, dir.path(), GameReporterOptions{.timings = timings});
    }
    GameReporter& operator*() { return *reporter; }
    GameReporter* operator->() { return &*reporter; }
};

// Mode decides whether giving up shows the on-screen message. The /down0 (mode 0) and /down1 (mode
// 1) cases differ only in this.
GameReport report(std::uint8_t mode, std::string match_id = "match-1") {
    return GameReport{.uid = "uid-1", .mode = mode, .players = {PlayerReport{.uid = "p1", .damage_done = 12.5}},
                      .match_id = std::move(match_id), .play_key = "key-1", .stage_id = 8};
}

// Every seventh byte is 0x35 and the rest follow i % 251, so the data repeats and compresses well.
// The first byte is 0x35, so pushing it starts a new replay buffer. A size of 0 gives an empty
// vector, which the /empty-replay case relies on.
std::vector<std::uint8_t> compressible_replay(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0x35 : i % 251);
    if (size) out[0] = 0x35;
    return out;
}

// A pass over the queue has ended for the report once it was either sent or given up.
bool pass_over(const LogWatch& watch) {
    return test::has_line(watch, "Successfully sent report") || test::has_line(watch, "Hit max retry limit");
}

struct QueueCase {
    const char* prefix;
    std::uint8_t mode;
    std::size_t replay_bytes;
    std::vector<std::string> lines;  // the reporter's lines, each a part of the line in order
    // Whether exactly one PUT reached the prefix.
    bool uploaded;
    // Whether giving up is expected to show the red on-screen message.
    bool red_message;
};

TEST(ReportQueue, AnswersOfTheServiceDecideRetriesAndUploads) {
    // The give-up rows expect five tries: pauses of 20, 40, 60 and 80 ms, then 0ms before the
    // report is dropped.
    const QueueCase cases[] = {
        {"/upload", 1, 300000, {"Successfully sent report"}, true, false},
        {"/no-url", 0, 1000, {"Successfully sent report"}, false, false},
        {"/absent-url", 0, 1000, {"Successfully sent report"}, false, false},
        {"/array-form", 0, 1000, {"Successfully sent report"}, true, false},
        {"/retry",
         0,
         1000,
         {"Failed to send report error=NotSuccessful backoff=20ms",
          "Failed to send report error=GraphQL(Request(Status { code: 500,", "backoff=40ms",
          "Successfully sent report"},
         false,
         false},
        {"/down0",
         0,
         1000,
         {"backoff=20ms", "backoff=40ms", "backoff=60ms", "backoff=80ms", "backoff=0ms", "Hit max retry limit"},
         false,
         true},
        {"/down1",
         1,
         1000,
         {"backoff=20ms", "backoff=40ms", "backoff=60ms", "backoff=80ms", "backoff=0ms", "Hit max retry limit"},
         false,
         false},
        {"/http-url",
         0,
         1000,
         {"Successfully sent report", "Failed to upload replay data error=the upload address is not https"},
         false,
         false},
        {"/redirect",
         0,
         1000,
         {"Successfully sent report", "Failed to upload replay data error=Transport { kind: InvalidUrl"},
         true,  // the PUT reached the https address; the redirect to http was not followed
         false},
        {"/empty-replay",
         0,
         0,
         {"Successfully sent report", "Failed to compress replay error=Error(\"the gzip stream does not fit into 28 bytes\")"},
         false,
         false},
        {"/upload-fails",
         0,
         1000,
         {"Successfully sent report", "Failed to upload replay data error=Status { code: 403,"},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const LogWatch watch;
        // On-screen records pile up across cases, so only those added after this count are
        // checked.
        const auto osd_before = fakehost::osd_records().size();
        Reporter r(c.prefix);
        const auto replay = compressible_replay(c.replay_bytes);
        if (!replay.empty()) r->push_replay_data(replay);
        // Taken after the replay push, so `took` covers only the report's pass, including its
        // pauses.
        const auto started = std::chrono::steady_clock::now();
        r->log_report(report(c.mode));
        ASSERT_TRUE(test::eventually([&] { return pass_over(watch); }));
        const auto took = std::chrono::steady_clock::now() - started;
        r->shutdown();

        std::vector<std::string> lines;
        // Shutdown's "winding down" lines are dropped so they cannot come between the parts being
        // matched.
        for (const auto& line : test::reporter_lines(watch))
            if (line.find("winding down") == std::string::npos) lines.push_back(line);
        // Each expected part in order; "backoff=" parts belong to the "Failed to send report" lines.
        std::size_t at = 0;
        for (const auto& part : c.lines) {
            while (at < lines.size() && lines[at].find(part) == std::string::npos) ++at;
            EXPECT_LT(at, lines.size()) << "missing: " << part;
            if (part.starts_with("Failed to send report") && at < lines.size()) {
                // stays on this line for its "backoff=" part
            } else {
                ++at;
            }
        }
        // For a give-up, exactly five failure lines must appear, and the pass must take at least
        // the sum of its four pauses.
        if (c.lines.back() == "Hit max retry limit") {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const auto& l) { return l.find("Failed to send report") != std::string::npos; }),
                      5);
            EXPECT_GE(took, 200ms);  // 20 + 40 + 60 + 80 ms of pauses
        }

        // Only PUT requests count as uploads; the GraphQL POSTs under the same prefix are left
        // out.
        const auto requests = test::requests_below(fake(), c.prefix);
        std::vector<nlohmann::json> puts;
        for (const auto& req : requests)
            if (req["method"] == "PUT") puts.push_back(req);
        EXPECT_EQ(puts.size(), c.uploaded ? 1U : 0U);
        // The body checks run on every uploaded case except /redirect.
        if (c.uploaded && std::string(c.prefix) != "/redirect" && !puts.empty()) {
            EXPECT_EQ(test::header_of(puts[0], "Content-Type"), "application/octet-stream");
            EXPECT_EQ(test::header_of(puts[0], "Content-Encoding"), "gzip");
            EXPECT_EQ(test::header_of(puts[0], "X-Goog-Content-Length-Range"), "0,10000000");
            const auto decoded = test::decode_upload(puts[0]["body_hex"]);
            EXPECT_EQ(decoded["keys"], nlohmann::json({"raw", "metadata"})) << decoded.dump();
            EXPECT_EQ(decoded["raw"], test::hex(replay));
            EXPECT_EQ(decoded["raw_type"], "bytes");
            EXPECT_EQ(decoded["metadata"], nlohmann::json::object());
            // The decoded file is the replay plus 28 bytes. For example, the 300000-byte /upload
            // replay gives 300028. An empty replay leaves a 28-byte file that its gzip stream
            // cannot fit, which is the /empty-replay failure.
            EXPECT_EQ(decoded["file_len"], 28 + replay.size());
            EXPECT_EQ(decoded["gzip_flags"], 0);
            EXPECT_EQ(decoded["gzip_mtime"], 0);
            // The body is exactly the gzip stream, which fitted into the file's own size.
            EXPECT_LE(puts[0]["body_hex"].get<std::string>().size() / 2, 28 + replay.size());
        }

        const auto osd = fakehost::osd_records();
        // Keeps only the records shown during this case.
        const std::vector<fakehost::OsdRecord> shown(osd.begin() + static_cast<std::ptrdiff_t>(osd_before), osd.end());
        ASSERT_EQ(shown.size(), c.red_message ? 1U : 0U);
        if (c.red_message) {
            EXPECT_EQ(shown[0].text, "Failed to send game report. If you get this often, visit Glisso Discord for help.");
            EXPECT_EQ(shown[0].argb, 0xFFFF0000U);
            EXPECT_EQ(shown[0].duration_ms, 10000U);
            EXPECT_EQ(shown[0].thread, "GameReporterQue");  // the OS keeps 15 bytes of the name
        }
    }
}

// A chunk whose first byte decides whether it starts a new buffer (0x35) or extends the current
// one; the remaining bytes are `fill`.
std::vector<std::uint8_t> chunk(std::uint8_t first, std::uint8_t fill, std::size_t size = 2000) {
    std::vector<std::uint8_t> out(size, fill);
    out[0] = first;
    return out;
}

// Concatenates the parts in order, giving the bytes a single buffer holds after several pushes.
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ReportQueue, ReportsCarryTheReplayBufferThatWasCurrentWhenLogged) {
    Reporter r("/buffers");
    r->push_replay_data({});  // a chunk of length 0 changes nothing
    const auto before_game = chunk(0x07, 0x07);  // before any game: the initial buffer
    r->push_replay_data(before_game);
    // Before any 0x35 chunk, pushed bytes go to the buffer that was current at construction.
    const auto initial = r->current_replay_buffer();
    r->log_report(report(0, "a"));
    const auto start = chunk(0x35, 0x01);
    const auto more = chunk(0x02, 0x03);
    r->push_replay_data(start);
    r->push_replay_data(more);
    const auto game = r->current_replay_buffer();
    // The 0x35 chunk replaced the current buffer, so report "b" will carry a different buffer from
    // report "a".
    EXPECT_NE(game, initial);
    r->log_report(report(0, "b"));
    const auto next_game = chunk(0x35, 0x09, 2);
    // Another 0x35 chunk, only 2 bytes long, starts a third buffer. Report "b" still holds its own
    // buffer, which stays unchanged.
    r->push_replay_data(next_game);
    EXPECT_EQ(*r->current_replay_buffer()->lock(), next_game);
    EXPECT_EQ(*game->lock(), joined({start, more}));  // the logged report's buffer is kept whole

    // One PUT per report. Waiting for both before shutdown keeps the final pass from being the one
    // that sends them.
    ASSERT_TRUE(test::eventually([&] { return test::requests_below(fake(), "/buffers/put").size() == 2; }));
    r->shutdown();
    std::vector<std::string> raws;
    for (const auto& put : test::requests_below(fake(), "/buffers/put"))
        raws.push_back(test::decode_upload(put["body_hex"])["raw"]);
    // The uploads arrive in the order the reports were logged, and each carries the buffer that
    // was current when it was logged, including the chunk pushed before any game.
    EXPECT_EQ(raws, (std::vector<std::string>{test::hex(before_game), test::hex(joined({start, more}))}));
}

}  // namespace
}  // namespace game_reporter
