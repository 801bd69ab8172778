// The search session against the fake matchmaking server on loopback (plain and TLS), with its
// time rules shrunk so that every scenario runs in well under a second or two. Where a test bounds
// how long something takes, the wait it must not make is set far beyond that bound.

#include "matchmaking/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glisso-hq-api/test_service/recorded_logging.h"
#include "testing/event_bound.h"
#include "testing/fake-mm/fake_mm_server.h"

namespace matchmaking {
namespace {

using glisso::testing::FakeMmServer;
using glisso_hq_api::test::LogWatch;
using Json = nlohmann::json;
using namespace std::chrono_literals;

SessionTimings fast() {
    SessionTimings t;
    t.read_limit = 20ms;
    t.ack_limit = 400ms;
    t.ping_after = 300ms;
    t.lost_after = 900ms;
    t.retry_wait = 100ms;
    t.cancel_poll = 10ms;
    t.resume_window = 700ms;
    t.connection.handshake = 1500ms;
    return t;
}

JoinMessage sample_join() {
    JoinMessage join;
    join.user = {"u1", "secret-play-key", "ABCD#123", "Player \"One\""};
    join.search = {1, {65, 66}};
    join.app_version = "3.1.0";
    join.port = 2626;
    join.ip_address_lan = "192.168.1.20:2626";
    join.candidates = {{"192.168.1.20", 2626, "host"}};
    join.nat_type = "unknown";
    return join;
}

std::string scenario(std::initializer_list<Json> connections) {
    return Json{{"connections", Json(connections)}}.dump();
}
Json send(const std::string& text) { return {{"send", text}}; }
Json wait_for(const std::string& type) { return {{"wait", type}}; }
Json send_binary_frame() { return {{"send_binary", "00ff"}}; }
const Json kHold = Json::array();  // a script with no steps: stay open, read, never answer

const std::string kJoined1 = R"({"type":"joined","ticketId":"t1","token":"k1"})";
const std::string kMatch = R"({"type":"match","matchId":"m1","isHost":true,"players":[1,2]})";

struct Outcome {
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
    std::vector<std::pair<std::string, std::uint8_t>> overwrites;  // version, state at the time
    std::vector<std::string> logs;

    [[nodiscard]] std::uint8_t state() const { return shared->state.load(); }
    [[nodiscard]] std::string error() const { return *shared->error.lock(); }
    [[nodiscard]] std::optional<std::string> result() const { return *shared->result.lock(); }
    [[nodiscard]] std::size_t count(std::string_view fragment) const {
        std::size_t n = 0;
        for (const auto& l : logs) n += l.find(fragment) != std::string::npos;
        return n;
    }
    [[nodiscard]] std::string all_logs() const {
        std::string out;
        for (const auto& l : logs) out += l;
        return out;
    }
};

struct Options {
    SessionTimings timings = fast();
    std::string extra_ca;
    JoinMessage join = sample_join();
};

// Runs a whole session on this thread.
Outcome run(const std::string& url, Options options = {}) {
    LogWatch watch;
    Outcome out;
    out.shared->store_state(MatchmakingState::Joining);
    std::mutex m;
    SessionStart start{options.join, url,
                       [&, shared = out.shared](const std::string& v) {
                           std::lock_guard g(m);
                           out.overwrites.emplace_back(v, shared->state.load());
                       },
                       out.shared, options.timings, options.extra_ca};
    matchmaking_thread_main(std::move(start));
    out.logs = watch.lines();
    return out;
}

std::vector<Json> events_of(const FakeMmServer& server, const std::string& event) {
    std::vector<Json> out;
    for (const auto& e : server.transcript())
        if (e["event"] == event) out.push_back(e);
    return out;
}

// The server notes a closed connection a moment after the client has gone.
std::vector<Json> closed_events(const FakeMmServer& server, std::size_t expected = 1) {
    for (int i = 0; i < 200; ++i) {
        auto closed = events_of(server, "closed");
        if (closed.size() >= expected) return closed;
        std::this_thread::sleep_for(10ms);
    }
    return events_of(server, "closed");
}

TEST(Session, JoinStatusAndMatchOverTls) {
    FakeMmServer server(scenario({Json{wait_for("join"), send(kJoined1),
                                       send(R"({"type":"status","secondsInQueue":3,"seatReserved":true})"),
                                       send(R"({"type":"status","secondsInQueue":4,"seatReserved":true})"),
                                       send(R"({"type":"status","secondsInQueue":5,"seatReserved":false})"),
                                       send(kMatch)}}),
                        FakeMmServer::Tls::On);
    const auto out = run(server.url(), {.extra_ca = server.ca_pem()});

    EXPECT_EQ(out.state(), 3);
    EXPECT_EQ(out.result(), kMatch) << "the frame text exactly as received";
    EXPECT_EQ(out.error(), "");
    ASSERT_FALSE(server.messages().empty());
    EXPECT_EQ(server.messages()[0], write_message(sample_join())) << "keys in order, compact";
    const auto closed = closed_events(server);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["code"], 1000) << "the client starts the closing handshake";

    EXPECT_EQ(out.count("INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] Ticket t1 accepted \n"), 1u) << out.all_logs();
    EXPECT_EQ(out.count("DEBUG[GLISSO_EXT_ONLINE]: message=[Matchmaking] In queue for 3.0s \n"), 1u) << out.all_logs();
    EXPECT_EQ(out.count("Seat reserved: true"), 1u) << "logged at a change only";
    EXPECT_EQ(out.count("Seat reserved: false"), 1u);
    EXPECT_EQ(out.count("INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] Match found: m1 (host: true) \n"), 1u);
    EXPECT_EQ(out.all_logs().find("secret-play-key"), std::string::npos) << "the play key is never logged";
    EXPECT_EQ(out.all_logs().find("k1"), std::string::npos) << "nor the ticket's token";
}

TEST(Session, ServiceErrorsAndUnreadableMatch) {
    struct Case {
        const char* label;
        std::string message;
        std::uint8_t state;
        std::string error;
        std::vector<std::string> overwrites;
    };
    const Case cases[] = {
        {"error with a newer version", R"({"type":"error","error":"Update required","latestVersion":"3.1.0"})", 4,
         "Update required", {"3.1.0"}},
        {"error with an empty version", R"({"type":"error","error":"Banned","latestVersion":""})", 4, "Banned", {}},
        {"error without text", R"({"type":"error","reason":"x"})", 4, "Received an error from the mm server", {}},
        {"error with a null version", R"({"type":"error","error":"x","latestVersion":null})", 4,
         "Received an error from the mm server", {}},
        {"match without an id", R"({"type":"match","isHost":"yes"})", 3, "", {}},
    };
    for (const auto& c : cases) {
        FakeMmServer server(scenario({Json{wait_for("join"), send(c.message)}}));
        const auto out = run(server.url());
        EXPECT_EQ(out.state(), c.state) << c.label;
        EXPECT_EQ(out.error(), c.error) << c.label;
        std::vector<std::string> versions;
        for (const auto& [v, state_then] : out.overwrites) {
            versions.push_back(v);
            EXPECT_NE(state_then, 4) << c.label << ": the version is stored before the failure";
        }
        EXPECT_EQ(versions, c.overwrites) << c.label;
        if (c.state == 3) {
            EXPECT_EQ(out.result(), c.message) << c.label;
            EXPECT_EQ(out.count("WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Match message unreadable: "), 1u);
        } else {
            EXPECT_EQ(out.count("ERROR[GLISSO_EXT_ONLINE]: message=[Matchmaking] " + c.error + " \n"), 1u) << out.all_logs();
        }
    }
}

TEST(Session, MessagesThatChangeNothing) {
    FakeMmServer server(scenario({Json{wait_for("join"), send("not json"), send(R"({"type":"Joined","ticketId":"a","token":"b"})"),
                                       send(R"({"type":"queued"})"), send(R"({"type":"joined","ticketId":7})"),
                                       send(R"({"type":"status","secondsInQueue":"12"})"), send_binary_frame(),
                                       send(kJoined1), send(kMatch)}}));
    const auto out = run(server.url());
    EXPECT_EQ(out.state(), 3);
    EXPECT_EQ(out.count("Ignoring malformed message: expected value at line 1 column 2"), 1u) << out.all_logs();
    EXPECT_EQ(out.count("Ticket"), 1u) << "only the real joined is accepted";
    EXPECT_EQ(out.count("In queue for"), 0u);
}

TEST(Session, MatchAndErrorFramesWithUnknownKeysEndTheSearch) {
    // Repeated keys, huge numbers and lone surrogate escapes (legal JSON) outside the listed keys
    // must not cost the match or the refusal; in a listed string a lone surrogate makes the record
    // unreadable, which still ends the search.
    struct Case {
        std::string frame;
        std::uint8_t state;
        std::string error;
        bool summary_readable = true;  // a match: read for the log, or "Match message unreadable"
    };
    const std::vector<Case> cases = {
        {R"({"type":"match","matchId":"m2","players":[{"a":1,"a":2}]})", 3, ""},
        {R"({"type":"match","matchId":"m2","elo":1e400})", 3, ""},
        {R"({"type":"error","error":"x","meta":{"a":1,"a":2},"n":1e400})", 4, "x"},
        {R"({"type":"match","matchId":"m2","x":"\ud800"})", 3, ""},
        {R"({"type":"match","matchId":"m2","\ud800":true})", 3, ""},
        {R"({"type":"match","matchId":"\udc00"})", 3, "", false},
        {R"({"type":"error","error":"Banned","meta":"\udfff"})", 4, "Banned"},
        {R"({"type":"error","error":"Banned\ud800"})", 4, "Received an error from the mm server"},
        // A key holding one does not pass its mark on to the listed value after it.
        {R"({"type":"error","\ud800":1,"error":"x\ud800"})", 4, "Received an error from the mm server"},
        {R"({"type":"error","\udfff":[],"error":"Banned","latestVersion":"3\ud800"})", 4,
         "Received an error from the mm server"},
        {R"({"type":"match","\udc00":"\udc00","matchId":"\udbff\u0041"})", 3, "", false},
    };
    for (const auto& c : cases) {
        FakeMmServer server(scenario({Json{wait_for("join"), send(kJoined1), send(c.frame)}}));
        const auto out = run(server.url());
        EXPECT_EQ(out.state(), c.state) << c.frame << "\n" << out.all_logs();
        EXPECT_EQ(out.error(), c.error) << c.frame;
        EXPECT_EQ(out.count("Ignoring malformed message"), 0u) << c.frame;
        if (c.error == "Received an error from the mm server")
            EXPECT_TRUE(out.overwrites.empty()) << c.frame << ": an unreadable error gives no version";
        if (c.state == 3) {
            EXPECT_EQ(out.result(), c.frame) << "the raw text, escapes and all";
            EXPECT_EQ(out.count("Match found: m2 (host: false)"), c.summary_readable ? 1u : 0u) << c.frame;
            EXPECT_EQ(out.count("WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Match message unreadable: invalid value: "
                                "lone surrogate in hex escape for field `matchId`"),
                      c.summary_readable ? 0u : 1u)
                << c.frame << "\n" << out.all_logs();
        }
    }
}

TEST(Session, HostileFramesAreRefusedWithoutHarm) {
    // Deep nesting, a flood of statuses and a long key: read and dropped, the search goes on.
    Json script = Json{wait_for("join"), send(std::string(100000, '[') + std::string(100000, ']')),
                       send("{\"type\":\"status\",\"" + std::string(500000, 'k') + "\":1,\"secondsInQueue\":1}"),
                       send(kJoined1)};
    for (int i = 0; i < 2000; ++i) script.push_back(send(R"({"type":"status","secondsInQueue":1,"seatReserved":true})"));
    script.push_back(send(kMatch));
    FakeMmServer server(scenario({script}));
    // Reading these frames under a sanitizer on a busy machine can take seconds: the limits on
    // silence are not what this test is about.
    Options patient;
    patient.timings.ack_limit = 5s;
    patient.timings.ping_after = 10s;
    patient.timings.lost_after = 20s;
    const auto out = run(server.url(), patient);
    EXPECT_EQ(out.state(), 3) << out.error() << "\n" << out.all_logs().substr(0, 4000);
    EXPECT_EQ(out.count("Ignoring malformed message: "), 1u) << out.all_logs().substr(0, 2000);
    EXPECT_EQ(out.count("Seat reserved: true"), 1u);
    EXPECT_EQ(out.count("In queue for 1.0s"), 2001u);
}

TEST(Session, NoAcknowledgementWithoutTicketFailsToJoin) {
    FakeMmServer server(scenario({kHold}));
    // Only the acknowledgement's limit may end this search: every other limit is far beyond the
    // bound below.
    Options options;
    options.timings.ping_after = 60s;
    options.timings.lost_after = 60s;
    options.timings.connection.close = 60s;
    const auto begin = std::chrono::steady_clock::now();
    const auto out = run(server.url(), options);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(out.state(), 4);
    EXPECT_EQ(out.error(), "Failed to join mm queue");
    EXPECT_EQ(out.count("WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Service did not acknowledge the connection in time"), 1u);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 20s);
    const auto closed = closed_events(server);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["code"], 1000);
}

TEST(Session, EndingsDoNotWaitForAServerThatNeverAnswersTheClose) {
    // The server stops reading, so it never answers the client's close frame: the session must
    // reach its end (and a resume its next connection) while that server is still there.
    const std::string kJoinedTwice = R"({"type":"joined","ticketId":"t2","token":"k2"})";
    const Json deaf_when_queued = Json{wait_for("join"), send(kJoined1), {{"pause_reading", true}}};
    struct Case {
        const char* label;
        std::vector<Json> connections;
        const char* cancel_after;  // a message type the server saw, or "queued", or none
        std::uint8_t final_state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cancel while queued", {deaf_when_queued}, "queued", 0, ""},
        {"no acknowledgement at the limit", {Json{{{"pause_reading", true}}}}, nullptr, 4, "Failed to join mm queue"},
        {"silence, then resume", {deaf_when_queued, Json{wait_for("resume"), send(kJoinedTwice)}}, "resume", 0, ""},
    };
    for (const auto& c : cases) {
        std::optional<FakeMmServer> server(std::in_place, Json{{"connections", c.connections}}.dump());
        const std::string url = server->url();
        // The close frame may take a minute to go out, and the deaf server lives until the end of
        // the case: a session that waited for the answer would wait that minute, three times the
        // bound of each step below. Nothing but the step's own event may end it early.
        auto timings = fast();
        timings.resume_window = 60s;
        timings.connection.close = 60s;
        auto shared = std::make_shared<SessionShared>();
        shared->store_state(MatchmakingState::Joining);
        std::atomic<bool> ended{false};
        std::thread t([&] {
            matchmaking_thread_main(SessionStart{sample_join(), url, {}, shared, timings, {}});
            ended = true;
        });
        const auto wait_until = [](const auto& reached) {
            const auto begin = std::chrono::steady_clock::now();
            while (!reached() && std::chrono::steady_clock::now() - begin < 20s) std::this_thread::sleep_for(5ms);
            return reached();
        };
        if (c.cancel_after) {
            const std::string after = c.cancel_after;
            const bool reached = wait_until([&] {
                if (after == "queued") return shared->state.load() == 2;
                for (const auto& m : server->messages())
                    if (Json::parse(m)["type"] == after) return true;
                return false;
            });
            EXPECT_TRUE(reached) << c.label << ": " << after;
            shared->cancel = true;
        } else {
            // The failure is stored at the acknowledgement's limit (400 ms), before the goodbye.
            EXPECT_TRUE(wait_until([&] { return shared->state.load() == c.final_state; })) << c.label;
        }
        // 250 ms after a cancel and 400 ms after the start on an idle machine.
        EXPECT_TRUE(wait_until([&] { return ended.load(); })) << c.label;
        EXPECT_EQ(shared->state.load(), c.final_state) << c.label;
        EXPECT_EQ(*shared->error.lock(), c.error) << c.label;
        // A thread still held by the server is let go by the server's end.
        server.reset();
        t.join();
    }
}

TEST(Session, LogLinesNameTheStatementThatLogs) {
    // Attempts against a closed port: one WARN per attempt, then the ERROR of the failure.
    Options options;
    options.timings.max_attempts = 1;
    const auto start = fakehost::log_records().size();
    const auto out = run("ws://127.0.0.1:1/", options);
    ASSERT_EQ(out.state(), 4);

    // The line of a statement in the source, found by its text.
    const auto line_of = [](std::string_view file, std::string_view statement) {
        std::ifstream in(std::string(GLISSO_SOURCE_DIR) + "/" + std::string(file));
        std::string text;
        for (int n = 1; std::getline(in, text); ++n)
            if (text.find(statement) != std::string::npos) return fmt::format("{}:{} ", file, n);
        return std::string("not found");
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Connect failed: ", line_of("matchmaking/session.cpp", R"(MM_LOG(Warn, "Connect failed: {}")")},
        {"Failed to connect to mm server", line_of("matchmaking/session.cpp", R"(MM_LOG(Error, "{}", text))")},
    };
    const auto records = fakehost::log_records();
    for (const auto& [message, where] : cases) {
        std::size_t seen = 0;
        for (std::size_t i = start; i < records.size(); ++i) {
            if (records[i].line.find("[Matchmaking] " + message) == std::string::npos) continue;
            ++seen;
            EXPECT_NE(records[i].line.find(where), std::string::npos) << records[i].line << "\nwant " << where;
        }
        EXPECT_EQ(seen, 1u) << message << "\n" << out.all_logs();
    }
}

TEST(Session, PingsAfterSilenceThenResumesTheTicketWhenTheServiceGoesQuiet) {
    FakeMmServer server(scenario({Json{wait_for("join"), send(kJoined1), wait_for("ping"),
                                       send(R"({"type":"status","secondsInQueue":1})"), wait_for("ping")},
                                  Json{wait_for("resume"), send(R"({"type":"joined","ticketId":"t2","token":"k2"})"),
                                       wait_for("ping"), send(kMatch)}}));
    const auto out = run(server.url());
    EXPECT_EQ(out.state(), 3) << out.all_logs();

    const auto messages = server.messages();
    const std::vector<std::string> want = {write_message(sample_join()), R"({"type":"ping"})", R"({"type":"ping"})",
                                           R"({"type":"resume","ticketId":"t1","token":"k1"})", R"({"type":"ping"})"};
    EXPECT_EQ(messages, want) << "one ping per silence";

    // Ping timing from the transcript: each ping at least ping_after after the last thing the
    // service sent, and the connection given up only after lost_after of silence.
    double last_server_send = 0;
    std::vector<double> ping_delays;
    double first_close = -1;
    for (const auto& e : server.transcript()) {
        if (e["event"] == "message") {
            if (e["text"] == R"({"type":"ping"})") ping_delays.push_back(e["t"].get<double>() - last_server_send);
            last_server_send = e["t"].get<double>();  // the server answers each wait at once
        }
        if (e["event"] == "closed" && first_close < 0) first_close = e["t"].get<double>();
    }
    ASSERT_EQ(ping_delays.size(), 3u);
    for (double d : ping_delays) {
        EXPECT_GE(d, 290);
        EXPECT_LT(d, 700);
    }
    EXPECT_EQ(out.count("WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Nothing from the service for 0.9"), 1u) << out.all_logs();
    EXPECT_EQ(out.count("Connection lost, resuming ticket"), 1u);
    EXPECT_EQ(out.count("Ticket t2 accepted"), 1u);
}

TEST(Session, LostTicketIsResumedUntilTheWindowCloses) {
    FakeMmServer server(scenario({Json{wait_for("join"), send(kJoined1), {{"drop", true}}}, Json{{{"reject", 503}}}}));
    Options options;
    options.timings.resume_window = 1s;
    const auto begin = std::chrono::steady_clock::now();
    const auto out = run(server.url(), options);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(out.state(), 4);
    EXPECT_EQ(out.error(), "Lost connection to the mm server");
    EXPECT_EQ(out.count("Read failed: "), 1u) << out.all_logs();
    const auto rejected = events_of(server, "rejected").size();
    // A 1 s window with a 100 ms wait before each attempt: never more than 10 attempts, however
    // fast the machine; several, however slow.
    EXPECT_GE(rejected, 3u);
    EXPECT_LE(rejected, 10u);
    EXPECT_EQ(out.count("Connect failed: "), rejected);
    EXPECT_GE(took, 1s);
    // Without the window the attempts would go on for ever.
    EXPECT_LT(took, 20s);
}

TEST(Session, CloseFramesAndOversizeMessagesLoseTheConnection) {
    struct Case {
        const char* label;
        Json step;
        std::string log;
    };
    const Case cases[] = {
        {"close with a code", {{"close", 4000}, {"reason", "bye\n"}},
         "INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] Server closed connection: code 4000, reason \"bye\\n\" \n"},
        {"close without a code", {{"close", nullptr}},
         "INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] Server closed connection: None \n"},
        {"message over 1 MiB", {{"send_size", 1024 * 1024 + 1}}, "WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Read failed: "},
        {"connection dropped", {{"drop", true}}, "WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Read failed: "},
    };
    for (const auto& c : cases) {
        FakeMmServer server(scenario({Json{wait_for("join"), {{"send_size", 1024 * 1024}}, c.step}}));
        // A megabyte takes a while under the sanitizers, and longer on a machine starved of CPU:
        // no limit on silence may end the connection before the server's step does.
        Options slow;
        slow.timings.ack_limit = 5s;
        slow.timings.ping_after = slow.timings.lost_after = testing_waits::kEventBound;
        const auto out = run(server.url(), slow);
        EXPECT_EQ(out.state(), 4) << c.label;
        EXPECT_EQ(out.error(), "Lost connection to the mm server") << c.label;
        EXPECT_EQ(out.count(c.log), 1u) << c.label << "\n" << out.all_logs();
        EXPECT_EQ(out.count("Ignoring malformed message"), 1u) << c.label << ": exactly 1 MiB is still read";
    }
}

TEST(Session, PingPongAndBinaryFramesCountAsLifeSigns) {
    // Frames 150 ms apart for 3 s, against a client that pings after 2 s of silence: only a
    // machine that stalls the server for most of 2 s between two frames would see a ping.
    Json keep_alive = Json{wait_for("join"), send(kJoined1)};
    for (int i = 0; i < 20; ++i) {
        keep_alive.push_back({{"sleep_ms", 150}});
        keep_alive.push_back(i % 2 ? Json{{"ping", true}} : Json{{"send_binary", "0102"}});
    }
    keep_alive.push_back(send(kMatch));
    FakeMmServer server(scenario({keep_alive}));
    Options options;
    options.timings.ping_after = 2s;
    options.timings.lost_after = 10s;
    const auto out = run(server.url(), options);
    EXPECT_EQ(out.state(), 3);
    EXPECT_EQ(server.messages().size(), 1u) << "no ping message while frames keep coming";
}

TEST(Session, FailedAttemptsWithoutTicket) {
    FakeMmServer refusing(scenario({Json{{{"reject", 403}}}}));
    FakeMmServer trickling(scenario({Json{{{"trickle_ms", 100}}}}));
    Options short_handshake;
    short_handshake.timings.connection.handshake = 300ms;
    // A TLS handshake under a sanitizer on a busy machine can outlast the short default; this case
    // is about the refused certificate, not the deadline.
    Options patient_tls;
    patient_tls.timings.connection.handshake = 10s;
    FakeMmServer tls(scenario({kHold}), FakeMmServer::Tls::On);
    struct Case {
        const char* label;
        std::string url;
        std::string failure;  // start of each "Connect failed" text
        Options options;
        // Far above three attempts on a slow machine; far below a handshake that trickles on.
        std::chrono::milliseconds limit = 20s;
    };
    const Case cases[] = {
        {"nothing listening", "ws://127.0.0.1:1/v1/queue", "connecting to 127.0.0.1:1: Connection refused", {}},
        {"IPv6 only", "ws://[::1]:1/v1/queue", "no IPv4 address for ::1", {}},
        {"no host", "mailto:queue", "matchmaking URL has no host", {}},
        {"not a URL", "queue", "relative URL without a base", {}},
        {"bad port", "wss://127.0.0.1:99999/", "invalid port number", {}},
        {"handshake declined", refusing.url(), "The WebSocket handshake was declined", {}},
        {"handshake trickled", trickling.url(), "WebSocket handshake timed out", short_handshake},
        {"unknown authority", tls.url(), "certificate verify failed", patient_tls, 30s},
    };
    for (const auto& c : cases) {
        const auto begin = std::chrono::steady_clock::now();
        const auto out = run(c.url, c.options);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(out.state(), 4) << c.label;
        EXPECT_EQ(out.error(), "Failed to connect to mm server") << c.label;
        EXPECT_EQ(out.count("WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] Connect failed: " + c.failure), 3u)
            << c.label << "\n" << out.all_logs();
        EXPECT_EQ(out.count("ERROR[GLISSO_EXT_ONLINE]: message=[Matchmaking] Failed to connect to mm server \n"), 1u);
        EXPECT_GE(took, 200ms) << c.label << ": two waits between three attempts";
        EXPECT_LT(took, c.limit) << c.label;
    }
    EXPECT_TRUE(events_of(tls, "message").empty()) << "nothing is sent to an unverified server";
}

TEST(Session, CancelBeforeStartWhileQueuedAndWhileWaiting) {
    // Before the thread runs: no connection at all.
    {
        FakeMmServer server(scenario({kHold}));
        Outcome out;
        out.shared->cancel = true;
        matchmaking_thread_main(SessionStart{sample_join(), server.url(), {}, out.shared, fast(), {}});
        EXPECT_EQ(out.state(), 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(server.transcript().empty());
    }
    // Queued: the cancel message, a closing handshake, state 0.
    {
        FakeMmServer server(scenario({Json{wait_for("join"), send(kJoined1)}}));
        auto shared = std::make_shared<SessionShared>();
        shared->store_state(MatchmakingState::Joining);
        std::thread t(matchmaking_thread_main, SessionStart{sample_join(), server.url(), {}, shared, fast(), {}});
        while (shared->state.load() != 2) std::this_thread::sleep_for(5ms);
        shared->cancel = true;
        t.join();
        EXPECT_EQ(shared->state.load(), 0);
        // The server notes the end of a connection after every message it took on it.
        const auto closed = closed_events(server);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0]["code"], 1000);
        const auto messages = server.messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], R"({"type":"cancel"})");
    }
    // Between attempts: noticed within one poll step, not at the end of the pause.
    {
        auto shared = std::make_shared<SessionShared>();
        auto timings = fast();
        timings.retry_wait = 60s;
        std::thread t(matchmaking_thread_main, SessionStart{sample_join(), "ws://127.0.0.1:1/", {}, shared, timings, {}});
        std::this_thread::sleep_for(200ms);
        const auto begin = std::chrono::steady_clock::now();
        shared->cancel = true;
        t.join();
        // Far below the minute's pause (a loaded machine may be slow to wake the thread).
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
        EXPECT_EQ(shared->state.load(), 0);
    }
}

TEST(Session, SecondsAreFormattedWithUpToNineDecimals) {
    EXPECT_EQ(format_seconds(15250ms), "15.25s");
    EXPECT_EQ(format_seconds(15s), "15s");
    EXPECT_EQ(format_seconds(15s + 1ns), "15.000000001s");
}

}  // namespace
}  // namespace matchmaking
