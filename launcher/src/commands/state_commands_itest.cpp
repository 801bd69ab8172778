// The state, disc-image and emulator-settings commands through the dispatcher, on real files in a
// scratch data folder.

#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/edition/edition.h"
#include "launcher/src/commands/command_harness.h"
#include "launcher/src/commands/state_commands.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/app/paths.h"

namespace launcher {
namespace {

using shell::Json;
using testing::Answer;
using testing::CommandHarness;
using testing::file_text;
using testing::write_file;

// Each test gets a fresh harness, with its own scratch data folder (h.dir), shared state (h.state)
// and fake app (h.app), so files and flags never carry over between tests.
class StateCommands : public ::testing::Test {
protected:
    // All four locale variables are cleared before LANG is set, so a value left by the environment
    // running the tests cannot take part in the osLocale that get_state reports. TearDown removes
    // only LANG because the others are already gone.
    void SetUp() override {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
        ::setenv("LANG", "ja_JP.UTF-8", 1);
    }
    void TearDown() override { ::unsetenv("LANG"); }

    CommandHarness h;
};

TEST_F(StateCommands, GetStateOnAFreshDataFolder) {
    const auto state = h.call("get_state");
    ASSERT_TRUE(state) << state.error();
    // "ja_JP.UTF-8" is expected to come back as "ja-JP". The built edition is not online.
    // Comparing dumped strings also checks that get_state inserts its keys in this order.
    const Json expected = Json::parse(fmt::format(
        R"({{"osLocale":"ja-JP","language":null,"installed":false,"isoPath":null,"user":null,)"
        R"("dolphinRunning":false,"webUrl":"{}","online":false,"practice":false}})",
        web_url()));
    EXPECT_EQ(state->dump(), expected.dump());  // key order included

    ::unsetenv("LANG");
    // With no locale variable left, osLocale turns null. The running flag is read straight from
    // the shared atomic, so setting it here is enough for the next call to see it.
    h.state->dolphin_running.store(true);
    const auto later = h.call("get_state");
    EXPECT_TRUE(later->at("osLocale").is_null());
    EXPECT_EQ(later->at("dolphinRunning"), true);
}

// Both the emulator executable and the Pelko interpreter must be regular files: a folder under the
// interpreter's name does not count, while a link to a regular file does. Removing the executable
// undoes installed.
TEST_F(StateCommands, InstalledNeedsBothProgramsAsRegularFiles) {
    const auto exe = dolphin_exe_path(h.dir.path());
    const auto python = pelko_python_path(h.dir.path());
    EXPECT_EQ(h.call("get_state")->at("installed"), false);
    write_file(exe, "");
    EXPECT_EQ(h.call("get_state")->at("installed"), false);
    std::filesystem::create_directories(python);  // a folder with the interpreter's name
    EXPECT_EQ(h.call("get_state")->at("installed"), false);
    std::filesystem::remove(python);
    write_file(h.dir / "real-python", "");
    std::filesystem::create_symlink(h.dir / "real-python", python);  // links are followed
    EXPECT_EQ(h.call("get_state")->at("installed"), true);
    std::filesystem::remove(exe);
    EXPECT_EQ(h.call("get_state")->at("installed"), false);
}

// The online edition without a practice bundle installs the emulator alone (by download): it is
// set up once the emulator is there, and says that practice is not.
TEST_F(StateCommands, InstalledInEachEditionWithAndWithoutABundle) {
    // The first four flags are inputs (edition, bundle, which files exist); the last two are what
    // installed_parts must report.
    struct Case {
        const char* name;
        bool online, bundle, emulator, pelko;
        bool installed, practice;
    };
    // Trace for "online without a bundle, emulator only": emulator_only is true, so installed is
    // true && (false || true), true, while practice follows the missing Pelko file, false. "Pelko
    // only" is the reverse: practice true, installed false since the emulator is absent.
    const Case cases[] = {
        {"practice edition, both", false, true, true, true, true, true},
        {"practice edition, emulator only", false, true, true, false, false, false},
        {"practice edition without a bundle, emulator only", false, false, true, false, false, false},
        {"online with a bundle, emulator only", true, true, true, false, false, false},
        {"online with a bundle, both", true, true, true, true, true, true},
        {"online without a bundle, emulator only", true, false, true, false, true, false},
        {"online without a bundle, both", true, false, true, true, true, true},
        {"online without a bundle, nothing", true, false, false, false, false, false},
        {"online without a bundle, Pelko only", true, false, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so files written for one row cannot satisfy a later one.
        testing::ScratchDir dir;
        if (c.emulator) write_file(dolphin_exe_path(dir.path()), "");
        if (c.pelko) write_file(pelko_python_path(dir.path()), "");
        const InstalledParts parts = installed_parts(dir.path(), c.online, c.bundle);
        EXPECT_EQ(parts.installed, c.installed);
        EXPECT_EQ(parts.practice, c.practice);
    }
    // The program's own edition (the practice one here) through the command.
    write_file(dolphin_exe_path(h.dir.path()), "");
    // The program here is the practice edition, so the emulator alone leaves practice false until
    // Pelko's file appears.
    EXPECT_EQ(h.call("get_state")->at("practice"), false);
    write_file(pelko_python_path(h.dir.path()), "");
    EXPECT_EQ(h.call("get_state")->at("practice"), true);
}

// Extra keys, including a play key, are dropped and an array of three strings reads as the same
// profile. A null user comes from an empty uid, a missing or non-string connect code, a duplicate
// key, a short array, an empty file, or three bytes before the object.
TEST_F(StateCommands, UserComesFromAUsableUserFileOnly) {
    const auto user_file = user_json_path(h.dir.path());
    const Json profile = Json::parse(R"({"uid":"u1","displayName":"Fox","connectCode":"FOX#1"})");
    const std::pair<std::string, Json> cases[] = {
        {R"({"uid":"u1","displayName":"Fox","connectCode":"FOX#1"})", profile},
        {R"({"playKey":"secret","connectCode":"FOX#1","uid":"u1","x":{"y":[1]},"displayName":"Fox"})", profile},
        {R"(["u1","Fox","FOX#1"])", profile},
        {R"({"uid":"","displayName":"Fox","connectCode":"FOX#1"})", nullptr},
        {R"({"uid":"u1","displayName":"Fox"})", nullptr},
        {"\xEF\xBB\xBF" R"({"uid":"u1","displayName":"Fox","connectCode":"FOX#1"})", nullptr},
        {"", nullptr},
        {R"({"uid":"u1","uid":"u2","displayName":"Fox","connectCode":"FOX#1"})", nullptr},
        {R"({"uid":"u1","displayName":"Fox","connectCode":7})", nullptr},
        {R"(["u1","Fox"])", nullptr},
    };
    // With no user file at all, user is null before any case is written.
    EXPECT_TRUE(h.call("get_state")->at("user").is_null());
    for (const auto& [bytes, user] : cases) {
        write_file(user_file, bytes);
        EXPECT_EQ(h.call("get_state")->at("user").dump(), user.dump()) << bytes;
    }
}

// Only the exact strings "en" and "ja" pass: case, spaces and region suffixes are refused. A
// refusal writes no settings file.
TEST_F(StateCommands, SetLanguageAcceptsExactlyEnOrJa) {
    for (const char* bad : {"EN", "ja ", " en", "", "fr", "ja-JP"}) {
        EXPECT_EQ(h.call("set_language", {{"language", bad}}), Answer(std::unexpected("badLanguage"))) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "launcher.json"));
    ASSERT_EQ(h.call("set_language", {{"language", "ja"}}), Answer(Json(nullptr)));
    EXPECT_EQ(h.call("get_state")->at("language"), "ja");
    // The saved file lists every setting, unset ones as null, with two-space indentation and no
    // trailing newline.
    EXPECT_EQ(file_text(h.dir / "launcher.json"),
              "{\n  \"isoPath\": null,\n  \"installedVersion\": null,\n  \"language\": \"ja\",\n  \"channel\": null,\n"
              "  \"pelkoVersion\": null\n}");
}

// An empty path, a folder and a missing file are all "isoMissing", and none of them creates the
// settings file.
TEST_F(StateCommands, SaveIsoNeedsARegularFile) {
    std::filesystem::create_directories(h.dir / "folder.iso");
    for (const std::string& bad : {std::string(), (h.dir / "folder.iso").string(), (h.dir / "missing.iso").string()})
        EXPECT_EQ(h.call("save_iso", {{"path", bad}}), Answer(std::unexpected("isoMissing"))) << bad;
    EXPECT_FALSE(std::filesystem::exists(h.dir / "launcher.json"));

    // Neither the name nor the content is checked here; only the file kind matters, so any regular
    // file is saved.
    const std::string iso = (h.dir / "any name.txt").string();
    write_file(iso, "not even an image");
    ASSERT_EQ(h.call("save_iso", {{"path", iso}}), Answer(Json(nullptr)));
    EXPECT_EQ(h.call("get_state")->at("isoPath"), iso);
    EXPECT_NE(file_text(h.dir / "launcher.json").find(Json(iso).dump()), std::string::npos);
}

// A non-empty folder sits where the settings file goes, so every save fails.
TEST_F(StateCommands, FailedSaveRejectsWithTheOsTextButMemoryKeepsTheChange) {
    std::filesystem::create_directories(h.dir / "launcher.json" / "blocker");  // the rename cannot replace it
    const std::string iso = (h.dir / "melee.iso").string();
    write_file(iso, "x");
    const auto saved = h.call("save_iso", {{"path", iso}});
    ASSERT_FALSE(saved);
    // The refusal text ends in "(os error N)", the OS's own wording.
    EXPECT_TRUE(saved.error().ends_with(")")) << saved.error();
    EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
    // A second setting fails the same way, yet get_state below reports both new values: the change
    // is kept in memory even though writing it to disk failed.
    const auto language = h.call("set_language", {{"language", "en"}});
    ASSERT_FALSE(language);
    const auto state = h.call("get_state");
    EXPECT_EQ(state->at("isoPath"), iso);
    EXPECT_EQ(state->at("language"), "en");
}

// Logout removes the user file; a second logout with the file already gone still succeeds, since a
// missing file is not an error.
TEST_F(StateCommands, LogoutDeletesTheUserFileAndToleratesItsAbsence) {
    const auto user_file = user_json_path(h.dir.path());
    write_file(user_file, R"({"uid":"u1","displayName":"Fox","connectCode":"FOX#1"})");
    EXPECT_EQ(h.call("logout"), Answer(Json(nullptr)));
    EXPECT_FALSE(std::filesystem::exists(user_file));
    EXPECT_EQ(h.call("logout"), Answer(Json(nullptr)));
    EXPECT_TRUE(h.call("get_state")->at("user").is_null());

    // A non-empty folder under the user file's name cannot be unlinked, and the OS text is what
    // the page receives.
    std::filesystem::create_directories(user_file / "inside");
    EXPECT_EQ(h.call("logout"), Answer(std::unexpected("Is a directory (os error 21)")));
}

// With no sign-in address stored, reopening is refused. Once one is set it goes to the opener
// unchanged, and an opener failure's text is passed through as the refusal.
TEST_F(StateCommands, SignInAddressReopensOnlyWhileASignInWaits) {
    EXPECT_EQ(h.call("reopen_login"), Answer(std::unexpected("notLoggingIn")));
    *h.state->login_url.lock() = "https://example.test/login?state=abc";
    EXPECT_EQ(h.call("reopen_login"), Answer(Json(nullptr)));
    EXPECT_EQ(h.app.opened_urls(), std::vector<std::string>{"https://example.test/login?state=abc"});
    h.app.set_opener_failure("no browser here");
    EXPECT_EQ(h.call("reopen_login"), Answer(std::unexpected("no browser here")));
}

// An unexpected argument is ignored. Only the cancel flag changes; the running flag is left as it
// was.
TEST_F(StateCommands, CancelLoginOnlySetsTheFlag) {
    EXPECT_EQ(h.call("cancel_login"), Answer(Json(nullptr)));
    EXPECT_EQ(h.call("cancel_login", {{"x", 1}}), Answer(Json(nullptr)));
    EXPECT_TRUE(h.state->login_cancel.load());
    EXPECT_FALSE(h.state->login_running.load());
}

// Only paths starting with a single slash are joined to the site root; a double slash, a relative
// path, an empty path and a full address are refused. Spaces, queries and fragments are passed
// along unescaped.
TEST_F(StateCommands, OpenWebJoinsTheSiteRootAndAPath) {
    const std::string root(web_url());
    const std::pair<std::string, Answer> cases[] = {
        {"/", Json(nullptr)},
        {"/players/u1", Json(nullptr)},
        {"/a b?c=d#e", Json(nullptr)},
        {"//evil.example", std::unexpected("bad path")},
        {"players", std::unexpected("bad path")},
        {"", std::unexpected("bad path")},
        {"https://evil.example", std::unexpected("bad path")},
    };
    for (const auto& [path, answer] : cases) EXPECT_EQ(h.call("open_web", {{"path", path}}), answer) << path;
    // Only the three accepted paths reached the opener, in order; the refused ones never did.
    EXPECT_EQ(h.app.opened_urls(), (std::vector<std::string>{root + "/", root + "/players/u1", root + "/a b?c=d#e"}));
    h.app.set_opener_failure("cannot open");
    EXPECT_EQ(h.call("open_web", {{"path", "/"}}), Answer(std::unexpected("cannot open")));
}

// A cancelled dialog answers null and a chosen path answers its text. A name that is not valid
// UTF-8 is refused, yet the dialog was still shown, so all three calls appear as requests, each
// with the same single filter.
TEST_F(StateCommands, PickIsoOffersOneFilterAndAnswersThePath) {
    h.app.set_dialog_answer(std::nullopt);
    EXPECT_EQ(h.call("pick_iso"), Answer(Json(nullptr)));
    h.app.set_dialog_answer("/games/Melee (USA).iso");
    EXPECT_EQ(h.call("pick_iso"), Answer(Json("/games/Melee (USA).iso")));
    h.app.set_dialog_answer(std::filesystem::path("/games/\xff.iso"));
    EXPECT_EQ(h.call("pick_iso"), Answer(std::unexpected("path contains invalid UTF-8 characters")));
    const auto requests = h.app.dialog_requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& filters : requests) {
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].name, "Melee (ISO)");
        EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"iso", "gcm", "gcz", "ciso"}));
    }
}

// The header's eighth byte is 0, so the file is Invalid and named from its header; hashing is
// never reached. A missing file and a folder answer the OS text instead of a verdict.
TEST_F(StateCommands, CheckIsoAnswersTheVerdictOrTheOsText) {
    write_file(h.dir / "rev0.iso", std::string("GALE01\0\0", 8));
    EXPECT_EQ(h.call("check_iso", {{"path", (h.dir / "rev0.iso").string()}}),
              Answer(Json::parse(R"({"validity":"invalid","name":"NTSC-U 1.00"})")));
    EXPECT_EQ(h.call("check_iso", {{"path", (h.dir / "none.iso").string()}}),
              Answer(std::unexpected("No such file or directory (os error 2)")));
    EXPECT_EQ(h.call("check_iso", {{"path", h.dir.path().string()}}),
              Answer(std::unexpected("Is a directory (os error 21)")));
}

// Defaults come back before any file exists. Saving is refused while the emulator or an install
// runs, and those refusals create no emulator folder.
TEST_F(StateCommands, EmulatorSettingsRoundTripAndRefusals) {
    EXPECT_EQ(h.call("dolphin_settings")->dump(),
              R"({"fullscreen":false,"borderless":false,"rumble":true,"sidePanel":true,"pelkoLevel":1,)"
              R"("pelkoCharacter":"","practiceLevel":4})");
    const Json settings = Json::parse(
        R"({"fullscreen":true,"borderless":false,"rumble":false,"sidePanel":true,"pelkoLevel":0,"pelkoCharacter":" marth "})");
    const auto dolphin_ini = dolphin_config_path(dolphin_folder(h.dir.path()), "Dolphin.ini");

    h.state->dolphin_running.store(true);
    EXPECT_EQ(h.call("set_dolphin_settings", {{"settings", settings}}), Answer(std::unexpected("dolphinRunning")));
    EXPECT_TRUE(h.call("dolphin_settings"));  // still answers while the emulator runs
    h.state->dolphin_running.store(false);
    h.state->install_running.store(true);
    EXPECT_EQ(h.call("set_dolphin_settings", {{"settings", settings}}), Answer(std::unexpected("installing")));
    h.state->install_running.store(false);
    EXPECT_FALSE(std::filesystem::exists(dolphin_folder(h.dir.path())));

    // After a save, pelkoLevel sent as 0 reads back as 1, " marth " reads back trimmed and
    // upper-cased, and practiceLevel, absent from the input, stays 4.
    EXPECT_EQ(h.call("set_dolphin_settings", {{"settings", settings}}), Answer(Json(nullptr)));
    EXPECT_EQ(h.call("dolphin_settings")->dump(),
              R"({"fullscreen":true,"borderless":false,"rumble":false,"sidePanel":true,"pelkoLevel":1,)"
              R"("pelkoCharacter":"MARTH","practiceLevel":4})");

    // An invalid UTF-8 byte in the config makes both reading and saving fail with the decoder's
    // text.
    write_file(dolphin_ini, "[Display]\nFullscreen = \xc3\n");
    EXPECT_EQ(h.call("dolphin_settings"), Answer(std::unexpected("stream did not contain valid UTF-8")));
    EXPECT_EQ(h.call("set_dolphin_settings", {{"settings", settings}}),
              Answer(std::unexpected("stream did not contain valid UTF-8")));
}

// main_window finds the window labelled "main", and finds none once it is removed.
TEST(MainWindow, FindsTheWindowLabelledMain) {
    shell::HeadlessApp app;
    const auto window = main_window(app.handle());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->label(), "main");
    app.remove_window("main");
    EXPECT_FALSE(main_window(app.handle()));
}

}  // namespace
}  // namespace launcher
