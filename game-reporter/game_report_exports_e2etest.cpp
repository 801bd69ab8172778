// The game-report exports as the emulator sees them: the library loaded with dlopen, the names the
// emulator links against, the check's words, a report given up against an unreachable service with
// the red message in the host, and texts that are not UTF-8.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace {

using fakehost::Library;

// These are the names the emulator links against, and each must be a defined dynamic symbol of the
// library.
const char* const kReportExportNames[] = {
    "glsrx_player_report_create",       "glsrx_game_report_create",
    "glsrx_game_report_add_player_report", "glsrx_exi_device_log_game_report",
    "glsrx_exi_device_report_match_status", "glsrx_exi_device_reporter_push_replay_data",
    "glsrx_get_iso_md5_check",
};

TEST(GameReportExports, EveryNameIsExported) {
    // With --defined-only, nm lists only symbols the library defines, so names it imports are not
    // counted.
    const auto nm = fakehost::run_program({"nm", "-D", "--defined-only", Library::path()});
    ASSERT_EQ(nm.exit_code, 0) << nm.stderr_text;
    std::set<std::string> exported;
    std::istringstream lines(nm.stdout_text);
    // Each line is read as address, type and name.
    for (std::string address, type, name; lines >> address >> type >> name;) exported.insert(name);
    for (const char* name : kReportExportNames) EXPECT_TRUE(exported.contains(name)) << name;
}

// Polls every 5 ms for at most 6000 rounds, about 30 seconds, and returns false if the condition
// never held.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Searches every log record captured so far for the given text.
bool logged(const std::string& part) {
    for (const auto& r : fakehost::log_records())
        if (r.line.find(part) != std::string::npos) return true;
    return false;
}

// The build's service address is under a reserved domain that never resolves: every request fails.
TEST(GameReportExports, ReportIsGivenUpAgainstAnUnreachableServiceWithTheRedMessage) {
    const fakehost::TempDir dir;
    // The device runs in a child process, so its threads, log output and on-screen messages are
    // captured into run without touching the test process.
    const auto run = fakehost::run_in_child([&] {
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        const std::string folder = dir.path();
        const std::string iso = folder + "/missing.iso";
        ExiDeviceConfig config{iso.c_str(), folder.c_str(), "3.1.0", &fakehost::osd_to_first};
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
        nlohmann::json out;
        IsoMd5CheckResult check{};
        // The check on a missing image must reach kind 2; the result is checked after the child
        // exits.
        out["check_done"] = wait_for([&] {
            check = lib.glsrx_get_iso_md5_check(device);
            return check.kind == 2;
        });
        out["check"] = {check.kind, check.result};

        // The chunk begins with 0x35, so the reporter starts a fresh replay buffer, and the report
        // logged next takes it.
        const std::uint8_t chunk[] = {0x35, 0x01, 0x02};
        lib.glsrx_exi_device_reporter_push_replay_data(device, chunk, sizeof chunk);
        GlsrxGameReport* report = lib.glsrx_game_report_create("uid", "key", 0, "match", 1, 1, 0, 0, 0, -1, 2);
        lib.glsrx_game_report_add_player_report(report, lib.glsrx_player_report_create("uid", 0, 1.0, 1, 2, 3, 4, 5));
        lib.glsrx_exi_device_log_game_report(device, report);
        // With queued set to 0, the status report is sent on this thread and fails against the
        // unreachable service.
        lib.glsrx_exi_device_report_match_status(device, "match", "started", 0);
        // The test waits for the give-up log line before destroying the device, so shutdown does
        // not cut the retries short.
        out["given_up"] = wait_for([] { return logged("Hit max retry limit, dropping report"); });
        lib.glsrx_exi_device_destroy(device);
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["check_done"], true);
    EXPECT_EQ(run.result["check"], nlohmann::json({2, 3}));  // complete, the image could not be read
    EXPECT_EQ(run.result["given_up"], true);

    std::vector<std::string> back_offs;
    bool status_failed = false;
    for (const auto& r : run.logs) {
        const auto at = r.line.find("message=Failed to send report");
        // Keeps the tail of each send-failure line from "backoff=" on, trailing space and newline
        // included.
        if (at != std::string::npos) back_offs.push_back(r.line.substr(r.line.rfind("backoff=")));
        if (r.line.find("message=Error executing status report request: started error=Request(") != std::string::npos)
            status_failed = true;
    }
    // Exactly five failed sends are expected, with pauses of 100, 200, 300 and 400 ms and then 0
    // ms.
    EXPECT_EQ(back_offs, (std::vector<std::string>{"backoff=100ms \n", "backoff=200ms \n", "backoff=300ms \n",
                                                   "backoff=400ms \n", "backoff=0ms \n"}));
    EXPECT_TRUE(status_failed);
    // Only one on-screen message is expected: the give-up notice, red (ARGB FFFF0000) and shown
    // for 10000 ms.
    ASSERT_EQ(run.osds.size(), 1U);
    EXPECT_EQ(run.osds[0].text, "Failed to send game report. If you get this often, visit Glisso Discord for help.");
    EXPECT_EQ(run.osds[0].argb, 0xFFFF0000U);
    EXPECT_EQ(run.osds[0].duration_ms, 10000U);
}

// Each text argument that is not UTF-8 ends the process, naming the export and the argument.
TEST(GameReportExports, TextsThatAreNotUtf8EndTheProcess) {
    const fakehost::TempDir dir;
    const char* bad = "\xff";
    // Each case names the export and argument that the log line must mention, plus a call passing
    // "\xff" in that argument.
    const struct {
        const char* export_name;
        const char* argument;
        std::function<void(const Library&, GlsrxExiDevice*)> call;
    } cases[] = {
        {"glsrx_player_report_create", "uid",
         [&](const Library& lib, GlsrxExiDevice*) { (void)lib.glsrx_player_report_create(bad, 0, 0, 0, 0, 0, 0, 0); }},
        {"glsrx_game_report_create", "user_id",
         [&](const Library& lib, GlsrxExiDevice*) {
             (void)lib.glsrx_game_report_create(bad, "k", 0, "m", 0, 0, 0, 0, 0, 0, 0);
         }},
        {"glsrx_game_report_create", "play_key",
         [&](const Library& lib, GlsrxExiDevice*) {
             (void)lib.glsrx_game_report_create("u", bad, 0, bad, 0, 0, 0, 0, 0, 0, 0);
         }},
        {"glsrx_game_report_create", "match_id",
         [&](const Library& lib, GlsrxExiDevice*) {
             (void)lib.glsrx_game_report_create("u", "k", 0, bad, 0, 0, 0, 0, 0, 0, 0);
         }},
        {"glsrx_exi_device_report_match_status", "match_id",
         [&](const Library& lib, GlsrxExiDevice* d) { lib.glsrx_exi_device_report_match_status(d, bad, "s", 1); }},
        {"glsrx_exi_device_report_match_status", "status",
         [&](const Library& lib, GlsrxExiDevice* d) { lib.glsrx_exi_device_report_match_status(d, "m", bad, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.export_name) + " " + c.argument);
        // Each case gets its own child, because the bad text ends the process.
        const auto run = fakehost::run_in_child([&] {
            const auto& lib = Library::load();
            fakehost::start_logging(lib);
            const std::string folder = dir.path();
            ExiDeviceConfig config{"/games/none.iso", folder.c_str(), "3.1.0", &fakehost::osd_to_first};
            GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
            c.call(lib, device);
            return nlohmann::json("returned");
        });
        // The child must end by a signal rather than by returning.
        EXPECT_NE(run.signal, 0);
        // Because the lambda never returns, there is no result.
        EXPECT_TRUE(run.result.is_null());
        EXPECT_NE(run.stderr_text.find("Unable to bridge necessary type, panicing"), std::string::npos)
            << run.stderr_text;
        // At least one log line must name both the export and the argument.
        bool named = false;
        for (const auto& r : run.logs)
            named |= r.line.find(std::string("message=[") + c.export_name + "] Failed to bridge " + c.argument +
                                 ", will panic") != std::string::npos;
        EXPECT_TRUE(named);
    }
}

}  // namespace
