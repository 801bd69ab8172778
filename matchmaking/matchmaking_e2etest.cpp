// Matchmaking as the emulator drives it: the exports of the loaded library, a device, and the fake
// queue on loopback named through GLISSO_MM_URL. Each scenario runs in a child process (the
// library's logging and the variable are per process).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake-mm/fake_mm_server.h"
#include "testing/event_bound.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace {

using fakehost::Library;
using glisso::testing::FakeMmServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// These are the canned service replies reused by the scenarios: a joined acknowledgement and a
// match.
const std::string kJoined = R"({"type":"joined","ticketId":"t1","token":"k1"})";
const std::string kMatch = R"({"type":"match","matchId":"m1","isHost":false})";

// Wraps one connection's script as the fake queue's scenario text.
std::string scenario(const Json& script) { return Json{{"connections", Json::array({script})}}.dump(); }

// A device of its own, with the queue at `url`.
struct Device {
    const Library& lib = Library::load();
    fakehost::TempDir folder;
    GlsrxExiDevice* handle = nullptr;

    explicit Device(const std::string& url) {
        fakehost::start_logging(lib);
        ::setenv("GLISSO_MM_URL", url.c_str(), 1);
        const std::string semver = "3.1.0";
        const ExiDeviceConfig config{"/nonexistent/melee.iso", folder.path().c_str(), semver.c_str(), &fakehost::osd_to_first};
        handle = lib.glsrx_exi_device_create(&config);
    }
    ~Device() { lib.glsrx_exi_device_destroy(handle); }

    // Polls until the state is `want`; false after `limit`.
    bool wait_state(std::uint8_t want, std::chrono::milliseconds limit = testing_waits::kEventBound) const {
        // Polls every 5 ms until the deadline, returning as soon as the state byte equals want.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (lib.glsrx_mm_state(handle) == want) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    Json take() const {
        char* text = lib.glsrx_mm_take_result_json(handle);
        if (!text) return nullptr;
        // The text is kept as a JSON string and not parsed, so it can be compared byte for byte
        // with the message the server sent. A null export result becomes JSON null.
        Json out = std::string(text);
        lib.glsrx_mm_free_string(text);
        return out;
    }
    std::string error() const {
        char* text = lib.glsrx_mm_error_message(handle);
        // A null pointer shows as "<null>", which no expected error text equals.
        std::string out = text ? text : "<null>";
        lib.glsrx_mm_free_string(text);
        return out;
    }
};

MmStartArgs plain_args(const char* lan = "192.168.1.20:2626") {
    MmStartArgs args;
    // Zeroing leaves every pointer null, every length zero and both STUN flags clear, so only port
    // and lan_addr are set.
    std::memset(&args, 0, sizeof args);
    args.port = 2626;
    args.lan_addr = lan;
    return args;
}

StunMappedAddress endpoint(std::uint8_t found, std::array<std::uint8_t, 4> address, std::uint16_t port) {
    StunMappedAddress e;
    // Filling with 0xAB puts noise in every byte not set below, so the library must read only the
    // meaningful fields. The flag is tested by bit 0: 0xFF counts as found, 0xFE as absent.
    std::memset(&e, 0xAB, sizeof e);
    e.found = found;
    std::memcpy(e.address, address.data(), 4);
    e.port = port;
    return e;
}

bool has_line(const fakehost::ChildRun& run, const std::string& fragment) {
    for (const auto& l : run.logs)
        if (l.line.find(fragment) != std::string::npos) return true;
    return false;
}

TEST(MatchmakingExports, NothingBeforeTheFirstStart) {
    const auto run = fakehost::run_in_child([] {
        Device device("ws://127.0.0.1:1/v1/queue");
        // Before any start, the device's client holds id 0 and a fresh record: state 0, no result,
        // an empty error. seat_reserved(0) matches the id but finds the state is not Queued.
        return Json{{"state", device.lib.glsrx_mm_state(device.handle)},
                    {"result", device.take()},
                    {"error", device.error()},
                    {"seat", device.lib.glsrx_mm_seat_reserved(device.handle, 0)}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, (Json{{"state", 0}, {"result", nullptr}, {"error", ""}, {"seat", 0}}));
}

TEST(MatchmakingExports, SearchToAMatchTakenOnce) {
    FakeMmServer server(scenario({{{"wait", "join"}},
                                  {{"send", kJoined}},
                                  {{"send", R"({"type":"status","secondsInQueue":1,"seatReserved":true})"}},
                                  {{"sleep_ms", 300}},
                                  {{"send", kMatch}}}));
    const auto run = fakehost::run_in_child([&] {
        Device device(server.url());
        MmStartArgs args = plain_args();
        const std::uint64_t id = device.lib.glsrx_mm_start(device.handle, &args);
        Json seen = Json::array();
        bool seat = false;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto state = device.lib.glsrx_mm_state(device.handle);
            // Only changes are recorded, so a run through Joining, Queued and Matched reads
            // [1,2,3].
            if (seen.empty() || seen.back() != state) seen.push_back(state);
            seat |= device.lib.glsrx_mm_seat_reserved(device.handle, id) == 1;
            // The loop also ends at 4 (Failed), which then shows up in states.
            if (state >= 3) break;
            std::this_thread::sleep_for(2ms);
        }
        return Json{{"id", id}, {"states", seen}, {"seat", seat}, {"first", device.take()}, {"second", device.take()},
                    {"error", device.error()}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["id"], 1);
    EXPECT_EQ(run.result["states"], (Json{1, 2, 3}));
    EXPECT_EQ(run.result["seat"], true);
    EXPECT_EQ(run.result["first"], kMatch);
    EXPECT_EQ(run.result["second"], nullptr);
    EXPECT_EQ(run.result["error"], "");
    // The loopback URL has no credentials, so the logged address equals the server URL verbatim.
    EXPECT_TRUE(has_line(run, "INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] Starting session against " + server.url() + " \n"));
    EXPECT_TRUE(has_line(run, "INFO[GLISSO_EXT_ONLINE]: message=[Matchmaking] NAT type: unknown \n"));
    EXPECT_FALSE(has_line(run, "not encrypted")) << "loopback needs no warning";
}

TEST(MatchmakingExports, JoinMessageFromTheStartRecord) {
    const std::array<std::uint8_t, 4> a = {203, 0, 113, 5};
    const std::array<std::uint8_t, 4> b = {198, 51, 100, 7};
    const std::uint8_t code[] = {65, 66, 35, 49};
    struct Case {
        const char* label;
        MmStartArgs args;
        std::string expected_tail;  // the join message from "port" on
    };
    auto with = [](auto change) {
        MmStartArgs args = plain_args();
        change(args);
        return args;
    };
    // Each case starts from plain_args and changes only what its label names.
    const Case cases[] = {
        {"no STUN", plain_args(),
         R"("port":2626,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"unknown"})"},
        {"both equal: cone", with([&](MmStartArgs& m) {
             m.stun_a = endpoint(1, a, 40000);
             m.stun_b = endpoint(1, a, 40000);
         }),
         R"("port":40000,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"203.0.113.5","port":40000,"type":"srflx"},{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"cone"})"},
        {"same address, other port: symmetric", with([&](MmStartArgs& m) {
             m.stun_a = endpoint(1, a, 40000);
             m.stun_b = endpoint(0xFF, a, 40001);
         }),
         R"("port":40000,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"203.0.113.5","port":40000,"type":"srflx"},{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"symmetric"})"},
        {"only b, a's flag byte without bit 0", with([&](MmStartArgs& m) {
             // A flag byte of 0xFE has bit 0 clear, so stun_a counts as absent; b's answer
             // supplies the port 50000 and the srflx candidate.
             m.stun_a = endpoint(0xFE, a, 40000);
             m.stun_b = endpoint(1, b, 50000);
         }),
         R"("port":50000,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"198.51.100.7","port":50000,"type":"srflx"},{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"unknown"})"},
        {"no usable port in lan_addr, opponent code, computer opponent", with([&](MmStartArgs& m) {
             // The port 70000 is over 65535 and there are no STUN answers, so the candidate list
             // is empty and its key is left out.
             m.lan_addr = "a:70000";
             m.search_mode = 2;
             m.opponent_code = code;
             m.opponent_code_len = 4;
             m.pelko_level = 9;
             m.pelko_character = "fox";
         }),
         R"("port":2626,"ipAddressLan":"a:70000","natType":"unknown","pelkoLevel":9,"pelkoCharacter":"fox"})"},
        {"null opponent code with a length", with([&](MmStartArgs& m) {
             // A null pointer with a nonzero length yields an empty connect code and mode 0, as
             // the check below expects.
             m.opponent_code = nullptr;
             m.opponent_code_len = 9;
             m.pelko_character = "";
         }),
         R"("port":2626,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"unknown"})"},
    };
    for (const auto& c : cases) {
        // A fresh server per case means messages[0] is this case's join.
        FakeMmServer server(scenario({{{"wait", "join"}}, {{"send", kMatch}}}));
        const auto run = fakehost::run_in_child([&] {
            Device device(server.url());
            MmStartArgs args = c.args;
            device.lib.glsrx_mm_start(device.handle, &args);
            return Json{{"done", device.wait_state(3)}};
        });
        ASSERT_EQ(run.exit_code, 0) << c.label << run.stderr_text;
        EXPECT_EQ(run.result["done"], true) << c.label;
        const auto messages = server.messages();
        ASSERT_FALSE(messages.empty()) << c.label;
        // Only the case with a real 4-byte code and mode 2 expects that code; every other case
        // expects mode 0 and an empty array.
        const std::string mode = c.args.opponent_code_len == 4 && c.args.opponent_code ? R"({"mode":2,"connectCode":[65,66,35,49]})"
                                                                                      : R"({"mode":0,"connectCode":[]})";
        EXPECT_EQ(messages[0], R"({"type":"join","user":{"uid":"","playKey":"","connectCode":"","displayName":""},"search":)" +
                                   mode + R"(,"appVersion":"3.1.0","korvelProtocol":2,)" + c.expected_tail)
            << c.label;
    }
}

TEST(MatchmakingExports, ServiceErrorStoresTheLatestVersionAndTheText) {
    // The service error carries a latest version. The search stores it through the callback start
    // built, so it appears in the user info alongside the error text.
    FakeMmServer server(scenario({{{"wait", "join"}}, {{"send", R"({"type":"error","error":"Update to 3.2.0","latestVersion":"3.2.0"})"}}}));
    const auto run = fakehost::run_in_child([&] {
        Device device(server.url());
        MmStartArgs args = plain_args();
        device.lib.glsrx_mm_start(device.handle, &args);
        const bool failed = device.wait_state(4);
        ExportedUserInfo* info = device.lib.glsrx_user_get_info(device.handle);
        const std::string latest = info->latest_version;
        device.lib.glsrx_user_free_info(info);
        return Json{{"failed", failed}, {"error", device.error()}, {"latest", latest}, {"result", device.take()}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, (Json{{"failed", true}, {"error", "Update to 3.2.0"}, {"latest", "3.2.0"}, {"result", nullptr}}));
}

TEST(MatchmakingExports, ANewStartReplacesTheSearchAndStaleIdsDoNothing) {
    FakeMmServer server(scenario({{{"wait", "join"}}, {{"send", kJoined}},
                                  {{"send", R"({"type":"status","secondsInQueue":1,"seatReserved":true})"}}}));
    const auto run = fakehost::run_in_child([&] {
        Device device(server.url());
        MmStartArgs args = plain_args();
        // The second start flags the first search before it can join, so the single scripted
        // connection serves the second search.
        const auto first = device.lib.glsrx_mm_start(device.handle, &args);
        const auto second = device.lib.glsrx_mm_start(device.handle, &args);
        const bool queued = device.wait_state(2);
        std::this_thread::sleep_for(200ms);  // the status arrives
        // The cancel with the stale id 1 is ignored, so the state read right after is still 2.
        device.lib.glsrx_mm_cancel(device.handle, first);
        const auto state_after_stale_cancel = device.lib.glsrx_mm_state(device.handle);
        // The stale id reads 0 even though the current search has its seat reserved.
        const auto stale_seat = device.lib.glsrx_mm_seat_reserved(device.handle, first);
        const auto seat = device.lib.glsrx_mm_seat_reserved(device.handle, second);
        device.lib.glsrx_mm_cancel(device.handle, second);
        const bool idle = device.wait_state(0);
        return Json{{"ids", {first, second}}, {"queued", queued}, {"after_stale", state_after_stale_cancel},
                    {"stale_seat", stale_seat}, {"seat", seat}, {"idle", idle}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, (Json{{"ids", {1, 2}}, {"queued", true}, {"after_stale", 2}, {"stale_seat", 0}, {"seat", 1},
                                {"idle", true}}));
    // The second search sent its cancel; the first one was flagged before it could join.
    std::size_t cancels = 0;
    // Counts the cancel messages the server received.
    for (const auto& m : server.messages()) cancels += m == R"({"type":"cancel"})";
    EXPECT_GE(cancels, 1u);
}

// In a child process: starts a search with the queue at `url`, destroys the device once the search
// is in `state` and then gives the detached search `afterwards` to go on. {"reached": whether the
// state came, "destroy_ms": how long the destroy took}.
fakehost::ChildRun destroy_in_state(const std::string& url, std::uint8_t state, std::chrono::milliseconds afterwards) {
    return fakehost::run_in_child([&] {
        // The device is heap-allocated so that its destruction alone can be timed.
        auto* device = new Device(url);
        MmStartArgs args = plain_args();
        device->lib.glsrx_mm_start(device->handle, &args);
        const bool reached = device->wait_state(state);
        const auto begin = std::chrono::steady_clock::now();
        delete device;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        std::this_thread::sleep_for(afterwards);
        return Json{{"reached", reached}, {"destroy_ms", took.count()}};
    });
}

TEST(MatchmakingExports, DestroyingTheDeviceCancelsTheSearchWithoutWaiting) {
    // After joined the script ends, leaving the search queued until the destroy.
    FakeMmServer server(scenario({{{"wait", "join"}}, {{"send", kJoined}}}));
    // Queued (2); the detached search then sends its cancel and closes.
    const auto run = destroy_in_state(server.url(), 2, 1500ms);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["reached"], true);
    EXPECT_LT(run.result["destroy_ms"].get<int>(), 10000);
    const auto messages = server.messages();
    // The expected messages are exactly the join and then the cancel sent by the detached search.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], R"({"type":"cancel"})");
}

// The search thread is held in a handshake that the service answers a byte at a time, until the
// connection's 10 s handshake limit: a destroy that waited for the thread would wait for that
// limit, one that leaves the thread to end by itself returns long before it.
TEST(MatchmakingExports, DestroyingTheDeviceDoesNotWaitForASearchHeldInItsHandshake) {
    // The server answers the handshake a byte every 100 ms, so the search stays in state 1 until
    // the connection's limit.
    FakeMmServer server(scenario({{{"trickle_ms", 100}}}));
    const auto run = destroy_in_state(server.url(), 1, 0ms);  // connecting
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["reached"], true);
    EXPECT_LT(run.result["destroy_ms"].get<int>(), 5000) << "the handshake limit is 10 s";
}

TEST(MatchmakingExports, PlainAddressOffLoopbackIsWarnedAboutAndCredentialsStayOutOfTheLog) {
    const auto run = fakehost::run_in_child([] {
        // An IPv6 literal: the session fails without sending anything anywhere.
        Device device("ws://user:secret@[::2]:1/v1/queue?key=hidden");
        MmStartArgs args = plain_args();
        device.lib.glsrx_mm_start(device.handle, &args);
        return Json{{"failed", device.wait_state(4, 10s)}, {"error", device.error()}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, (Json{{"failed", true}, {"error", "Failed to connect to mm server"}}));
    EXPECT_TRUE(has_line(run, "message=[Matchmaking] Starting session against ws://[::2]:1/v1/queue \n"));
    EXPECT_TRUE(has_line(run, "WARN[GLISSO_EXT_ONLINE]: message=[Matchmaking] The queue address is not encrypted"));
    // The IPv6 literal makes the connect fail before anything is sent, which leads to state 4 and
    // the generic error text.
    EXPECT_TRUE(has_line(run, "Connect failed: no IPv4 address for ::2"));
    for (const auto& l : run.logs) {
        EXPECT_EQ(l.line.find("secret"), std::string::npos) << l.line;
        EXPECT_EQ(l.line.find("hidden"), std::string::npos) << l.line;
    }
}

TEST(MatchmakingExports, LanAddressThatIsNotUtf8EndsTheProcess) {
    const auto run = fakehost::run_in_child([] {
        Device device("ws://127.0.0.1:1/v1/queue");
        // A LAN address holding a byte that is not valid UTF-8 cannot be bridged by
        // glsrx_mm_start.
        MmStartArgs args = plain_args("\xff:1");
        device.lib.glsrx_mm_start(device.handle, &args);
        return Json{{"returned", true}};
    });
    EXPECT_NE(run.signal, 0) << "the process aborts";
    // The process aborts inside start, so the lambda never returns and no result is recorded.
    EXPECT_TRUE(run.result.is_null());
    EXPECT_NE(run.stderr_text.find("Unable to bridge necessary type, panicing"), std::string::npos) << run.stderr_text;
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_ONLINE]: message=[glsrx_mm_start] Failed to bridge lan_addr, will panic error="));
}

}  // namespace
