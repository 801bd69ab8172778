// The emulator's configuration windows against the real stand-in of the emulator.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher/src/emulator/config_window.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/practice/practice_test_support.h"

namespace launcher {
namespace {

using testing_support::Events;
using testing_support::Json;
using testing_support::Sandbox;
namespace fs = std::filesystem;

// This is what prepare_logger_ini yields when there is no Logger.ini, as the first test shows. The
// test also uses it as a text that needs no change.
constexpr std::string_view PREPARED =
    "[Options]\nWriteToFile = True\nVerbosity = 4\n\n[Logs]\nGLISSO = True\nGLISSO_ONLINE = True\n"
    "GLISSO_EXT_ONLINE = True\nNETPLAY = True\n";

// The field is null when the launched emulator found no Logger.ini.
std::string logger_ini_seen(const Json& record) {
    if (record.at("logger_ini_b64").is_null()) return "<missing>";
    // The stand-in's copy, base64: decode.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // This is a standard base64 decode: each character adds 6 bits, and a byte is emitted once 8
    // are held. For example, "TWE=" gives T = 19 and W = 22, so (19·64 + 22) >> 4 = 77, which is
    // 'M'. Then E = 4 yields 97, which is 'a', and decoding stops at '='.
    std::string in = record.at("logger_ini_b64").get<std::string>(), out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        value = value << 6 | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

// Neither case sets a disc image, and each runs in a fresh sandbox.
TEST(ConfigWindow, BothModesOpenWithoutDiscImageOrPelko) {
    struct Case {
        LaunchMode mode;
        std::string arg, name;
    } cases[] = {{LaunchMode::Controllers, "controllers", "Controllers"}, {LaunchMode::Graphics, "graphics", "Graphics"}};
    for (const auto& c : cases) {
        Sandbox s("window");
        standins::install_dolphin(s.dir);
        const fs::path release = s.dir / "release";
        // The emulator waits until the release file exists, so its running state can be checked
        // before it ends.
        standins::write_dolphin_control(s.dir, {{"wait_for", release.string()}, {"exit", 0}});

        auto started = run_launch(s.handle(), *s.state, c.mode);
        ASSERT_TRUE(started) << started.error().text();
        auto record = standins::dolphin_record(s.dir);
        ASSERT_TRUE(record);
        const std::string d = s.dir.string();
        EXPECT_EQ(record->at("cmdline").get<std::vector<std::string>>(),
                  (std::vector<std::string>{"/usr/bin/python3", d + "/dolphin/Glisso_Dolphin.exe", "--config-window", c.arg}));
        EXPECT_EQ(record->at("cwd"), d + "/dolphin");
        EXPECT_EQ(logger_ini_seen(*record), PREPARED) << "Logger.ini is written before the start";
        // stdin, stdout and stderr are the launcher's; nothing else.
        EXPECT_EQ(record->at("fds").size(), 3u) << record->at("fds").dump();

        // Right after run_launch returns, the flag is already set and exactly one event has been
        // emitted.
        EXPECT_TRUE(s.state->dolphin_running.load());
        EXPECT_EQ(s.events(), (Events{{"dolphin-running", true}}));
        // Writing the release file lets the emulator exit 0. wait_end then waits for the waiter to
        // finish.
        standins::write_file(release, "");
        ASSERT_TRUE(s.wait_end());
        EXPECT_EQ(s.events(), (Events{{"dolphin-running", true}, {"dolphin-running", false}}));
        EXPECT_FALSE(s.state->dolphin_running.load());
        // The waiter restores the main window in this order.
        EXPECT_EQ(s.app.window_ops(), (std::vector<std::string>{"unminimize", "set_focus"}));
        const int pid = record->at("pid").get<int>();
        // "build None" means no installed version is recorded, and the empty iso means no image
        // was chosen.
        EXPECT_EQ(s.log_messages(), (std::vector<std::string>{
                                        "INFO launch: " + c.name + ", build None, iso ",
                                        "INFO launch: Dolphin started, pid " + std::to_string(pid),
                                        "INFO Dolphin exited: exit code: 0",
                                    }));
    }
}

// "installing before running" sets both flags, showing that installing is checked first. "no
// emulator" leaves the executable absent.
TEST(ConfigWindow, Refusals) {
    struct Case {
        const char* name;
        bool installing, dolphin, running;
        std::string_view refusal;
    } cases[] = {
        {"installing", true, true, false, "installing"},
        {"installing before running", true, true, true, "installing"},
        {"no emulator", false, false, false, "notInstalled"},
        {"running", false, true, true, "dolphinRunning"},
    };
    for (const auto& c : cases) {
        Sandbox s("window-refusal");
        if (c.dolphin) standins::install_dolphin(s.dir);
        s.state->install_running = c.installing;
        s.state->dolphin_running = c.running;
        auto outcome = run_launch(s.handle(), *s.state, LaunchMode::Graphics);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().text(), c.refusal) << c.name;
        // A refused launch neither sets nor clears the flag.
        EXPECT_EQ(s.state->dolphin_running.load(), c.running) << c.name;
        // A missing Logger.ini shows that every refusal comes before the edit.
        EXPECT_FALSE(fs::exists(s.dir / "dolphin" / "User" / "Config" / "Logger.ini")) << c.name;
        // The refusal code is the only line logged.
        EXPECT_EQ(s.log_messages(), std::vector<std::string>{"ERROR launch: " + std::string(c.refusal)}) << c.name;
    }
}

TEST(ConfigWindow, LoggerIniIsLeftAloneWhenPreparedOrUnreadable) {
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> error;
    } cases[] = {
        {"already prepared", std::string(PREPARED), std::nullopt},
        {"invalid UTF-8", "[Options]\nWriteToFile = \xff\n", "ERROR launch: Logger.ini: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        Sandbox s("logger");
        standins::install_dolphin(s.dir);
        standins::write_dolphin_control(s.dir, {{"exit", 0}});
        s.write_config("Logger.ini", c.before);
        const fs::path ini = s.dir / "dolphin" / "User" / "Config" / "Logger.ini";
        // The inode is recorded so a replaced file would show up even if its text were equal.
        struct stat before{};
        ASSERT_EQ(::stat(ini.c_str(), &before), 0);

        ASSERT_TRUE(run_launch(s.handle(), *s.state, LaunchMode::Controllers)) << c.name;
        ASSERT_TRUE(s.wait_end()) << c.name;
        struct stat after{};
        ASSERT_EQ(::stat(ini.c_str(), &after), 0);
        // The same inode shows that the file was not rewritten when its text needed no change, or
        // could not be read.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": not rewritten";
        EXPECT_EQ(testing_support::slurp(ini), c.before) << c.name;
        if (c.error) {
            EXPECT_TRUE(s.logged(*c.error)) << c.name;
        }
        // The emulator still started and exited, even though Logger.ini could not be read.
        EXPECT_TRUE(s.logged("INFO Dolphin exited: exit code: 0")) << c.name << ": the window opened all the same";
    }
}

TEST(ConfigWindow, WithoutAMainWindowTheWaiterStillEndsTheWindow) {
    Sandbox s("no-window");
    standins::install_dolphin(s.dir);
    standins::write_dolphin_control(s.dir, {{"exit", 3}});
    // Without a main window, main_window yields nothing and the waiter skips the window calls.
    s.app.remove_window("main");
    ASSERT_TRUE(run_launch(s.handle(), *s.state, LaunchMode::Graphics));
    // Without a window there is no page to see the events; the flag and the log show the end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Since no page sees events, the test polls the flag for up to 20 seconds.
    while (s.state->dolphin_running.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(s.state->dolphin_running.load());
    EXPECT_TRUE(s.logged("INFO Dolphin exited: exit code: 3"));
    // No window calls were made because there was no window.
    EXPECT_TRUE(s.app.window_ops().empty());
}

}  // namespace
}  // namespace launcher
