// Practice runs against the real stand-in of Pelko's interpreter: refusals, the command line
// and process environment, output lines to events and pelko.log, failure details and the end.
#include <fcntl.h>
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/src/emulator/config_window.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/practice/practice.h"
#include "launcher/src/practice/practice_test_support.h"
#include "launcher/src/practice/process_test_support.h"

namespace launcher {
namespace {

using testing_support::Events;
using testing_support::Json;
using testing_support::Sandbox;
namespace fs = std::filesystem;

// Readers get 200 ms instead of 3 s after Pelko ends, so cases whose output pipe stays open finish
// quickly; the log cap keeps its default.
constexpr auto SHORT_WAIT = std::chrono::milliseconds(200);
const PracticeTimings FAST{.reader_wait = SHORT_WAIT};

// Starts a run with `steps` and waits for its end.
void run_to_end(Sandbox& s, const Json& steps) {
    standins::write_pelko_scenario(s.dir, {{"steps", steps}});
    auto started = start_practice(s.handle(), *s.state, FAST);
    // An ASSERT in this void helper returns only from the helper, so callers go on with their
    // checks after a failed start or a missed end.
    ASSERT_TRUE(started) << started.error().text();
    // The end is the monitor's last step, so after this every event, log line and pelko.log line
    // of the run can be checked.
    ASSERT_TRUE(s.wait_end());
}

// Each case gets a fresh sandbox. The expected refusals follow start_practice's order: an
// installation wins even with nothing installed or a run going, then a missing emulator or Pelko,
// then the disc image, then a run already holding the flag.
TEST(PracticeRefusals, InOrderAndWithoutChangingAnything) {
    struct Case {
        const char* name;
        bool installing, dolphin, pelko;
        enum { NoIso, GoneIso, Iso } iso;
        bool running;
        std::string_view refusal;
    } cases[] = {
        {"install first, even with nothing installed", true, false, false, Case::NoIso, false, "installing"},
        {"install before a running emulator", true, true, true, Case::Iso, true, "installing"},
        {"no emulator", false, false, true, Case::Iso, false, "notInstalled"},
        {"no Pelko", false, true, false, Case::Iso, false, "notInstalled"},
        {"no disc image chosen", false, true, true, Case::NoIso, false, "isoMissing"},
        {"disc image gone", false, true, true, Case::GoneIso, false, "isoMissing"},
        {"already running", false, true, true, Case::Iso, true, "dolphinRunning"},
    };
    for (const auto& c : cases) {
        Sandbox s("refusal");
        if (c.dolphin) standins::install_dolphin(s.dir);
        if (c.pelko) standins::install_pelko(s.dir);
        if (c.iso == Case::Iso) s.make_iso();
        // A path that was never created: a disc image is chosen but is not on disk, which is
        // refused like no choice at all.
        if (c.iso == Case::GoneIso) s.set_iso((s.dir / "gone.iso").string());
        s.state->install_running = c.installing;
        s.state->dolphin_running = c.running;

        // The refusal is read through run_launch in Play mode; its log line, checked below,
        // carries the launch target.
        auto outcome = run_launch(s.handle(), *s.state, LaunchMode::Play);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().text(), c.refusal) << c.name;
        // A refusal must neither claim nor clear dolphin_running: when the case set it beforehand
        // it must still be set.
        EXPECT_EQ(s.state->dolphin_running.load(), c.running) << c.name << ": the flag belongs to its holder";
        EXPECT_EQ(s.state->install_running.load(), c.installing) << c.name;
        // No event and no pelko.log: every refusal comes before any output of the run is prepared.
        EXPECT_TRUE(s.events().empty()) << c.name;
        EXPECT_FALSE(fs::exists(s.dir / "logs" / "pelko.log")) << c.name;
        // Exactly one log message, so a refusal logs its text and nothing more.
        EXPECT_EQ(s.log_messages(), std::vector<std::string>{"ERROR launch: " + std::string(c.refusal)}) << c.name;
    }
}

// Each case spoils one step that comes after the claim on dolphin_running. The flag must come back
// cleared and no event may appear, because dolphin-running true is only emitted once the start
// succeeds.
TEST(PracticeRefusals, FailuresAfterTheClaimReleaseIt) {
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> spoil;
        std::function<std::string(Sandbox&)> failure;
        installer::FailureCause cause;  // read, written, started
    } cases[] = {
        {"emulator settings unreadable", [](Sandbox& s) { s.write_config("Dolphin.ini", "[Glisso]\nOnlineDelay = \xff\n"); },
         [](Sandbox&) { return std::string("stream did not contain valid UTF-8"); }, installer::FailureCause::None},
        {"pelko.log cannot be created", [](Sandbox& s) { standins::write_file(s.dir / "logs", "a file"); },
         [](Sandbox& s) { return (s.dir / "logs" / "pelko.log").string() + ": Not a directory (os error 20)"; },
         installer::FailureCause::DiskFault},
        {"a folder cannot be created", [](Sandbox& s) { standins::write_file(s.dir / "practice", "a file"); },
         [](Sandbox&) { return std::string("Not a directory (os error 20)"); }, installer::FailureCause::DiskFault},
        // Not the data folder's want of access: the program's file cannot be run.
        {"Pelko cannot be started",
         [](Sandbox& s) { fs::permissions(s.dir / "pelko" / "python" / "python.exe", fs::perms(0644)); },
         [](Sandbox&) { return std::string("Permission denied (os error 13)"); }, installer::FailureCause::StartFailed},
    };
    for (const auto& c : cases) {
        Sandbox s("after-claim");
        // Other tests start runs from prepare_play, so here the spoiled step is the one that
        // fails.
        s.prepare_play();
        // A plain file where a folder must be made (logs or practice) makes creating beneath it
        // fail as not a directory, a disk fault; mode 0644 leaves the interpreter unrunnable, a
        // start failure.
        c.spoil(s);
        auto outcome = run_launch(s.handle(), *s.state, LaunchMode::Play);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().text(), c.failure(s)) << c.name;
        // An unreadable emulator setting has no cause: it is neither a disk fault nor a start
        // failure.
        EXPECT_EQ(outcome.error().cause(), c.cause) << c.name;
        EXPECT_FALSE(s.state->dolphin_running.load()) << c.name;
        EXPECT_TRUE(s.events().empty()) << c.name;
        // A program that cannot be started is named before the system's text.
        const std::string named = c.cause == installer::FailureCause::StartFailed
                                      ? (s.dir / "pelko" / "python" / "python.exe").string() + ": "
                                      : "";
        // Only the log line names the program; the failure text returned to the page is the
        // system's text alone.
        EXPECT_TRUE(s.logged("ERROR launch: " + named + c.failure(s))) << c.name << s.launcher_log();
    }
}

// The command line is read back from /proc/<pid>/cmdline by the stand-in itself.
TEST(PracticeStart, PelkoGetsItsCommandLineFolderEnvironmentAndNothingElse) {
    Sandbox s("start");
    standins::install_dolphin(s.dir);
    standins::install_pelko(s.dir);
    s.make_iso("disc image.iso");
    // Lower-case fox comes out as FOX and the +3 delay as 3 in the expected command line below.
    s.write_config("Dolphin.ini", "[Glisso]\nKorvelPracticePelkoLevel = 7\nTandroHqPelkoCharacter = fox\nOnlineDelay = +3\n");
    // A relative path is taken from the launcher's working folder and passed whole.
    const fs::path cwd = fs::current_path();
    // The working folder is the whole process's, so it is changed only around the start and
    // restored right after it.
    fs::current_path(s.dir);
    // A bare file name with a space: the child must get the absolute path below the sandbox as one
    // argument.
    s.set_iso("disc image.iso");
    standins::write_pelko_scenario(s.dir, {{"steps", Json::array({Json{{"exit", 0}}})}});

    // A descriptor opened without O_CLOEXEC, an ignored signal and a blocked one must not reach
    // the child.
    int stray = ::open("/dev/null", O_RDONLY);
    // The descriptor stays open across the start; the descriptor check below expects only 0, 1 and
    // 2 in the child.
    ASSERT_GE(stray, 0);
    installer::Caused<> started;
    {
        // The ignored and blocked signals hold only within this block, which spans just the start.
        testing_support::UnusualSignalState signals;
        started = start_practice(s.handle(), *s.state, FAST);
    }
    ::close(stray);
    fs::current_path(cwd);
    ASSERT_TRUE(started) << started.error().text();

    // The record is written by the started program, so it shows what the child really received.
    auto record = standins::pelko_record(s.dir);
    ASSERT_TRUE(record);
    const std::string d = s.dir.string();
    // Two leading entries, then the 22 arguments of pelko_arguments from -u on: 24 in all, which
    // gives the next test its indices 11 and 13.
    const std::vector<std::string> expected = {
        "/usr/bin/python3",
        d + "/pelko/python/python.exe",
        "-u", d + "/pelko/app/training/practice_online.py",
        "--dolphin", d + "/dolphin",
        "--iso", d + "/disc image.iso",
        "--level", "7",
        "--character", "FOX",
        "--input-delay", "3",
        "--home", d + "/practice",
        "--bot-home", d + "/practice-pelko",
        "--player-config", d + "/dolphin/User/Config",
        "--player-display",
        "--batch",
        "--log-file", "-",
    };
    EXPECT_EQ(record->at("cmdline").get<std::vector<std::string>>(), expected);
    // Pelko runs in the pelko folder, its working folder in PracticePaths.
    EXPECT_EQ(record->at("cwd"), d + "/pelko");

    const auto& env = record->at("env");
    // Besides the launcher's own environment, the child gets its model cache folder and UTF-8
    // settings for Python's input and output.
    EXPECT_EQ(env.at("PELKO_CACHE"), d + "/pelko-models");
    EXPECT_EQ(env.at("PYTHONUTF8"), "1");
    EXPECT_EQ(env.at("PYTHONIOENCODING"), "utf-8");
    ASSERT_NE(::getenv("PATH"), nullptr);
    EXPECT_EQ(env.at("PATH"), ::getenv("PATH")) << "the launcher's own environment is kept";

    const auto& fds = record->at("fds");
    // Exactly three descriptors: stdin from /dev/null and two different pipes; the stray
    // descriptor opened above must not be among them.
    EXPECT_EQ(fds.size(), 3u) << fds.dump();
    EXPECT_EQ(fds.value("0", ""), "/dev/null");
    EXPECT_TRUE(fds.value("1", "").starts_with("pipe:")) << fds.dump();
    EXPECT_TRUE(fds.value("2", "").starts_with("pipe:")) << fds.dump();
    EXPECT_NE(fds.value("1", ""), fds.value("2", "")) << "stdout and stderr are separate pipes";

    EXPECT_EQ(record->at("sid"), record->at("pid")) << "Pelko runs in a session of its own";
    // An all-zero blocked mask: the signal blocked around the start is not passed on.
    EXPECT_EQ(record->at("masks").at("SigBlk"), "0000000000000000");
    // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n, so SIGHUP's bit must be
    // clear.
    const auto ignored = std::stoull(record->at("masks").at("SigIgn").get<std::string>(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGHUP - 1)), 0u) << "signal dispositions are the defaults";

    // The start creates all three folders even though this run writes nothing into them.
    for (const auto& dir : {"pelko-models", "practice", "practice-pelko"}) EXPECT_TRUE(fs::is_directory(s.dir / dir));
    // The log lines below are read only after the end, when the start has surely logged them.
    ASSERT_TRUE(s.wait_end());
    // The logged Options show what the settings were read as: level 7, FOX and delay 3.
    EXPECT_TRUE(s.logged(R"(INFO practice: Options { level: 7, character: "FOX", input_delay: 3 }, build None, Pelko None, iso )" +
                         d + "/disc image.iso"));
    EXPECT_TRUE(s.logged("INFO practice: Pelko started, pid " + std::to_string(record->at("pid").get<int>()) +
                         ", log " + d + "/logs/pelko.log"));
}

// Worked cases: no Dolphin.ini gives RANDOM and delay 2; delay 20 comes out as 15, 0 stays 0, and
// text or a negative number falls back to 2; marth becomes MARTH, while an empty name or one
// holding a space and digit gives RANDOM.
TEST(PracticeStart, CharacterAndOnlineDelayReachTheCommandLine) {
    struct Case {
        std::optional<std::string> dolphin_ini;
        std::string character, delay;
    } cases[] = {
        {std::nullopt, "RANDOM", "2"},
        {"[Glisso]\nTandroHqPelkoCharacter = \nOnlineDelay = 20\n", "RANDOM", "15"},
        {"[Glisso]\nTandroHqPelkoCharacter = FOX\nOnlineDelay = 0\n", "FOX", "0"},
        {"[Glisso]\nTandroHqPelkoCharacter = marth\nOnlineDelay = abc\n", "MARTH", "2"},
        {"[Glisso]\nTandroHqPelkoCharacter = Fox 2\nOnlineDelay = -1\n", "RANDOM", "2"},
    };
    for (const auto& c : cases) {
        Sandbox s("character");
        s.prepare_play();
        if (c.dolphin_ini) s.write_config("Dolphin.ini", *c.dolphin_ini);
        run_to_end(s, Json::array({Json{{"exit", 0}}}));
        auto record = standins::pelko_record(s.dir);
        ASSERT_TRUE(record);
        auto cmdline = record->at("cmdline").get<std::vector<std::string>>();
        // 24 entries, so index 11 is the value after --character and 13 the value after
        // --input-delay.
        ASSERT_EQ(cmdline.size(), 24u);
        EXPECT_EQ(cmdline[11], c.character) << c.dolphin_ini.value_or("<no Dolphin.ini>");
        EXPECT_EQ(cmdline[13], c.delay) << c.dolphin_ini.value_or("<no Dolphin.ini>");
    }
}

// Keeps only practice-status events, in order, so the other events do not disturb the comparison.
Events statuses(const Events& events) {
    Events out;
    for (const auto& e : events)
        if (e.first == "practice-status") out.push_back(e);
    return out;
}

TEST(PracticeOutput, StatusLinesOnStdoutBecomeEvents) {
    struct Case {
        const char* name;
        Json steps;
        std::vector<std::string> statuses;
        bool minimised;
    } cases[] = {
        {"stdout statuses; dolphin minimises",
         Json::array({Json{{"out", "STATUS starting\n"}}, Json{{"out", "STATUS    \n"}}, Json{{"out", "STATUS dolphin\r\n"}},
                      Json{{"out", "status lower\n"}}}),
         {"starting", "dolphin"}, true},
        {"stderr statuses do nothing", Json::array({Json{{"err", "STATUS dolphin\n"}}}), {}, false},
    };
    // In the first case the blank STATUS line gives no event, the carriage return before the feed
    // is trimmed, and lower-case status is ordinary output; a STATUS line on stderr gives no event
    // and no minimise.
    for (const auto& c : cases) {
        Sandbox s("status");
        s.prepare_play();
        run_to_end(s, c.steps);
        std::vector<std::string> seen;
        for (const auto& e : statuses(s.events())) seen.push_back(e.second.get<std::string>());
        EXPECT_EQ(seen, c.statuses) << c.name;
        const auto ops = s.app.window_ops();
        std::vector<std::string> expected_ops = {"unminimize", "set_focus"};
        // The stdout status dolphin minimises the window first; at the end the monitor unminimises
        // and focuses it in every case.
        if (c.minimised) expected_ops.insert(expected_ops.begin(), "minimize");
        EXPECT_EQ(ops, expected_ops) << c.name;
        for (const auto& status : c.statuses) EXPECT_TRUE(s.logged("INFO practice: " + status)) << c.name;
        // Every line, status lines included, lands in pelko.log.
        std::string log = s.pelko_log();
        for (const auto& step : c.steps) {
            std::string line = step.contains("out") ? step["out"].get<std::string>() : step["err"].get<std::string>();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << c.name << ": " << line;
        }
        // Both cases exit 0, so each ends with the closing log line of a successful run.
        EXPECT_TRUE(s.logged("INFO practice: Dolphin and Pelko closed")) << c.name;
    }
}

// Exactly one read buffer of output: 127 lines of filler, then a FAIL line.
std::string full_buffer_ending_in_fail() {
    std::string text;
    // Each filler line is 63 bytes plus a feed, 64 in all; with the padded FAIL line that makes
    // 128 × 64 = 8192 bytes.
    for (int i = 0; i < 127; ++i) text += std::string(63, 'x') + "\n";
    std::string fail = "FAIL: last line of a full buffer";
    // Spaces pad the FAIL line to 64 bytes too; the detail check shows they are trimmed off.
    text += fail + std::string(63 - fail.size(), ' ') + "\n";
    return text;
}

TEST(PracticeEnd, FailureDetailRules) {
    struct Case {
        const char* name;
        Json steps;
        std::optional<std::string> detail;  // none: the run succeeded
        std::string ended;
    } cases[] = {
        {"exit 0 after a FAIL line is a success", Json::array({Json{{"out", "FAIL: looks bad\n"}}}), std::nullopt,
         "Ok(ExitStatus(ExitStatus(0)))"},
        {"indented FAIL line, later ordinary lines",
         Json::array({Json{{"out", "step\n"}}, Json{{"out", "   FAIL: no controller found  \n"}},
                      Json{{"out", "ordinary 1\n"}}, Json{{"out", "ordinary 2\n"}}, Json{{"exit", 1}}}),
         "FAIL: no controller found", "Ok(ExitStatus(ExitStatus(1)))"},
        {"FAIL line on stderr counts too",
         Json::array({Json{{"err", "FAIL model missing\n"}}, Json{{"sleep", 0.1}}, Json{{"out", "later\n"}}, Json{{"exit", 3}}}),
         "FAIL model missing", "Ok(ExitStatus(ExitStatus(3)))"},
        {"only progress bars",
         Json::array({Json{{"out", "10% \u2588\r20% \u2588\u2588\n"}}, Json{{"out", "50%\r60%\r\n"}}, Json{{"exit", 1}}}),
         "Pelko exited: exit code: 1", "Ok(ExitStatus(ExitStatus(1)))"},
        {"newest meaningful line, status lines skipped",
         Json::array({Json{{"err", "Traceback (most recent call last):\n"}}, Json{{"err", "ValueError: boom\n"}},
                      Json{{"sleep", 0.1}}, Json{{"out", "STATUS stopping\n"}}, Json{{"exit", 2}}}),
         "ValueError: boom", "Ok(ExitStatus(ExitStatus(2)))"},
        {"only the last 40 lines count",
         Json::array({Json{{"out", "FAIL early\n"}}, Json{{"lines", 45}, {"fmt", "line {}\n"}}, Json{{"exit", 1}}}),
         "line 45", "Ok(ExitStatus(ExitStatus(1)))"},
        {"exit 255 without output", Json::array({Json{{"exit", 255}}}), "Pelko exited: exit code: 255",
         "Ok(ExitStatus(ExitStatus(255)))"},
        {"killed", Json::array({Json{{"kill", 9}}}), "Pelko exited: signal: 9 (SIGKILL)",
         "Ok(ExitStatus(Signal(9, SIGKILL)))"},
        // The readers store what they have read before they wait for more, so a pipe that a
        // grandchild keeps open does not hide the last lines from the monitor.
        {"lines read before a reader blocks count",
         Json::array({Json{{"out", full_buffer_ending_in_fail()}}, Json{{"grandchild", {{"sleep", 1.5}}}}, Json{{"exit", 1}}}),
         "FAIL: last line of a full buffer", "Ok(ExitStatus(ExitStatus(1)))"},
    };
    for (const auto& c : cases) {
        Sandbox s("detail");
        s.prepare_play();
        run_to_end(s, c.steps);
        // The events must be exactly dolphin-running true, the statuses, practice-failed only for
        // a failed run, then dolphin-running false.
        Events expected = {{"dolphin-running", true}};
        for (const auto& e : statuses(s.events())) expected.push_back(e);
        if (c.detail) expected.emplace_back("practice-failed", *c.detail);
        expected.emplace_back("dolphin-running", false);
        EXPECT_EQ(s.events(), expected) << c.name;
        EXPECT_FALSE(s.state->dolphin_running.load()) << c.name;
        EXPECT_TRUE(s.logged(c.detail ? "ERROR practice: Pelko stopped: " + *c.detail
                                      : std::string("INFO practice: Dolphin and Pelko closed")))
            << c.name;
        std::string log = s.pelko_log();
        // The closing line must be the last thing in pelko.log, after every line read before the
        // end.
        const std::string trailer = "-- launcher: Pelko ended (" + c.ended + ")\n";
        EXPECT_TRUE(log.ends_with(trailer)) << c.name << "\n" << log;
    }
}

TEST(PracticeEnd, PelkoLogHoldsEveryLineAsDecodedThenTheClosingLine) {
    Sandbox s("pelko-log");
    s.prepare_play();
    const std::string long_line(9000, 'x');
    // The bytes mix CRLF, invalid UTF-8, a line longer than one read buffer, a progress bar with
    // lone carriage returns and a last line with no feed; they travel as hex so the scenario
    // carries them byte for byte.
    const std::string raw = "a\r\nbad \xff\xfe bytes\n" + long_line + "\nbar \xe2\x96\x88\xe2\x96\x88\r 50%\r\nno final feed";
    std::string hex;
    for (unsigned char byte : raw) hex += fmt::format("{:02x}", byte);
    run_to_end(s, Json::array({Json{{"out_hex", hex}}, Json{{"exit", 1}}}));
    // Each of the two invalid bytes is replaced, CRLF becomes a feed, a carriage return inside a
    // line stays, and the last line still gets a feed before the closing line.
    EXPECT_EQ(s.pelko_log(), "a\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n" + long_line +
                                 "\nbar \xe2\x96\x88\xe2\x96\x88\r 50%\nno final feed\n"
                                 "-- launcher: Pelko ended (Ok(ExitStatus(ExitStatus(1))))\n");
    // The progress-bar line holds a carriage return and is skipped, so the detail is the last line
    // even though it had no feed; practice-failed comes right after dolphin-running true.
    EXPECT_EQ(s.events().at(1), (std::pair<std::string, Json>{"practice-failed", "no final feed"}));
}

TEST(PracticeEnd, TheFlagIsClearedBeforeTheEndIsReported) {
    Sandbox s("order");
    s.prepare_play();
    standins::write_pelko_scenario(s.dir, {{"steps", Json::array({Json{{"out", "FAIL x\n"}}, Json{{"exit", 1}}})}});
    ASSERT_TRUE(start_practice(s.handle(), *s.state, FAST));
    // Waits for practice-failed itself, not the end, so the flag is checked as that event goes
    // out.
    ASSERT_TRUE(s.app.wait_until([](const auto& deliveries) {
        for (const auto& d : deliveries)
            if (d.event == "practice-failed") return true;
        return false;
    }));
    EXPECT_FALSE(s.state->dolphin_running.load()) << "cleared before practice-failed";
    // Restore and focus also come before practice-failed, with no minimise, as no STATUS dolphin
    // line was printed.
    EXPECT_EQ(s.app.window_ops(), (std::vector<std::string>{"unminimize", "set_focus"}));
    ASSERT_TRUE(s.wait_end());
    // dolphin-running false is still the last event, after practice-failed.
    EXPECT_EQ(s.events().back(), (std::pair<std::string, Json>{"dolphin-running", false}));
}

TEST(PracticeEnd, AGrandchildHoldingTheOutputDoesNotHoldUpTheEnd) {
    Sandbox s("grandchild");
    s.prepare_play();
    // The grandchild keeps the output pipes open for 1.5 s, longer than FAST's two 200 ms reader
    // waits, so the monitor ends without it.
    run_to_end(s, Json::array({Json{{"out", "parent line\n"}}, Json{{"grandchild", {{"sleep", 1.5}, {"out", "late line\n"}}}}}));
    const std::string trailer = "-- launcher: Pelko ended (Ok(ExitStatus(ExitStatus(0))))\n";
    EXPECT_EQ(s.pelko_log(), "parent line\n" + trailer) << "the end came before the late line";
    // The reader goes on after the end and adds the late line after the closing line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s while the reader, still running after the end, adds the late line.
    while (s.pelko_log() == "parent line\n" + trailer && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.pelko_log(), "parent line\n" + trailer + "late line\n");
}

TEST(PracticeEnd, ASecondPlayOrWindowDuringARunIsRefused) {
    Sandbox s("second");
    s.prepare_play();
    const fs::path release = s.dir / "release";
    // The program waits for the release file, so the run stays alive while the second launches are
    // tried.
    standins::write_pelko_scenario(s.dir, {{"steps", Json::array({Json{{"wait_for", release.string()}}})}});
    ASSERT_TRUE(start_practice(s.handle(), *s.state, FAST));
    // Play and both settings windows share the one flag, so each is refused with dolphinRunning.
    for (auto mode : {LaunchMode::Play, LaunchMode::Controllers, LaunchMode::Graphics}) {
        auto again = run_launch(s.handle(), *s.state, mode);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "dolphinRunning");
        EXPECT_TRUE(s.state->dolphin_running.load()) << "the first run keeps its flag";
    }
    standins::write_file(release, "");
    ASSERT_TRUE(s.wait_end());
    // Only the first run's two events: the refused launches emitted nothing.
    EXPECT_EQ(s.events(), (Events{{"dolphin-running", true}, {"dolphin-running", false}}));
}

// A program already started whose watching thread the system refuses (the user's process limit,
// as a user who is not root meets it) is stopped at once and the page told, as a shortage: the
// launcher goes on, Play and the settings buttons work again, and nothing is left running.
TEST(PracticeStart, AThreadTheSystemRefusesStopsTheStartedProgramAndTellsThePage) {
    const struct {
        const char* name;
        LaunchMode mode;
        rlim_t tasks;  // the test's thread, the program, then the threads the start allows
        const char* started;
    } cases[] = {
        {"Play, no thread for Pelko's output", LaunchMode::Play, 2, "practice: Pelko started, pid "},
        {"Play, no thread to wait for Pelko", LaunchMode::Play, 4, "practice: Pelko started, pid "},
        {"a settings window, no thread to wait for the emulator", LaunchMode::Controllers, 2,
         "launch: Dolphin started, pid "},
    };
    // With 2 tasks the program starts but no thread for its output can; with 4 the two output
    // readers start and the monitor is refused; a settings window with 2 has no thread to wait for
    // the emulator.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s("refused-thread");
        s.prepare_play();
        // The programs run as the test's user: they may write their records beside themselves.
        const fs::path never = s.dir / "never";
        standins::write_pelko_scenario(s.dir, {{"steps", Json::array({Json{{"wait_for", never.string()}}})}});
        standins::write_dolphin_control(s.dir, {{"wait_for", never.string()}, {"exit", 0}});
        for (const char* folder : {"pelko/python", "dolphin"})
            fs::permissions(s.dir / folder, fs::perms::all, fs::perm_options::replace);
        installer::Caused<> outcome;
        // The limit holds for the switched user, so the launch runs on a thread of that user;
        // where switching is not possible the case is skipped.
        if (!testing_support::on_thread_as_user_with_task_limit(testing_support::user_of_this_test(), c.tasks, [&] {
                outcome = run_launch(s.handle(), *s.state, c.mode);
            }))
            GTEST_SKIP() << "cannot switch a thread's user here";
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), "cannot start a thread: Resource temporarily unavailable (os error 11)");
        // The system's refusal to make a thread counts as a system limit, not a disk fault or a
        // start failure.
        EXPECT_EQ(outcome.error().cause(), installer::FailureCause::SystemLimit);
        EXPECT_TRUE(s.logged("ERROR launch: cannot start a thread: Resource temporarily unavailable (os error 11)"))
            << s.launcher_log();
        // The started program is gone (ended and waited for), not left running unwatched.
        const std::string log = s.launcher_log();
        const auto at = log.find(c.started);
        ASSERT_NE(at, std::string::npos) << log;
        // The pid is read from the started line that the launcher log holds ahead of the refused
        // thread.
        const pid_t pid = std::stoi(log.substr(at + std::string(c.started).size()));
        // Signal 0 only checks that the process exists; a nonzero result means it is gone.
        EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " still runs";
        EXPECT_FALSE(s.state->dolphin_running.load());
        // dolphin-running true was already emitted when the thread was refused, so the page gets
        // false after it.
        EXPECT_EQ(s.events(), (Events{{"dolphin-running", true}, {"dolphin-running", false}}));
    }
}

}  // namespace
}  // namespace launcher
