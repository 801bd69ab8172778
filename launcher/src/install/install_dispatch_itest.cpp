// install and check_update as the page calls them: through the dispatcher, with the answers and
// the progress channel's messages read from the page's delivery queue.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher/src/install/page_scene.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {
namespace {

using namespace testing;
// Returns 0 when stat fails. The test compares inodes to tell whether the dolphin folder was
// replaced or left in place.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Covers four installs in a row: the first, an unchanged repeat, one where only Pelko changes and
// one where the emulator changes. It checks files, settings and the log after each.
TEST(InstallCommand, InstallsTheBundleAndThenOnlyWhatChanged) {
    PageScene s(true);
    CapturedLog log(s.app_dir);
    EXPECT_EQ(s.call("check_update"), shell::Json(false));  // nothing installed yet

    // The first install sends exactly one progress message, sets 0755 on both executables and
    // records the bundle label with the "bundle:" prefix.
    ASSERT_EQ(s.install(), shell::Json(nullptr));
    EXPECT_EQ(s.progress(), (std::vector<shell::Json>{{{"kind", "unpacking"}}}));
    EXPECT_EQ(fs::status(dolphin_exe_path(s.app_dir)).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(pelko_python_path(s.app_dir)).permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(s.app_dir / "dolphin" / "portable.txt"));
    EXPECT_EQ(settings_snapshot(*s.state).installed_version, "bundle:demo-1");
    EXPECT_EQ(settings_snapshot(*s.state).pelko_version, "demo-1");
    EXPECT_NE(s.settings_file().find(R"("installedVersion": "bundle:demo-1")"), std::string::npos);
    EXPECT_FALSE(s.state->install_running);
    EXPECT_EQ(s.call("check_update"), shell::Json(false));

    // Up to date: the empty install still reports, saves and logs.
    std::string saved = s.settings_file();
    // The progress messages add up across calls, so 2 means the repeat sent its own unpacking
    // message. The settings file comes out byte for byte the same.
    ASSERT_EQ(s.install(), shell::Json(nullptr));
    EXPECT_EQ(s.progress().size(), 2u);
    EXPECT_EQ(s.settings_file(), saved);

    // Only Pelko changed: the emulator folder is left as it is.
    write_file(user_json_path(s.app_dir), R"({"uid":"u"})");
    // write_labels takes the emulator label first and the Pelko label second, so here only Pelko
    // moves to demo-2 and the emulator label stays bundle:demo-1.
    ino_t dolphin_before = inode(s.app_dir / "dolphin");
    s.write_labels("demo-1", "demo-2");
    EXPECT_EQ(s.call("check_update"), shell::Json(true));
    ASSERT_EQ(s.install(), shell::Json(nullptr));
    EXPECT_EQ(inode(s.app_dir / "dolphin"), dolphin_before);
    EXPECT_EQ(settings_snapshot(*s.state).pelko_version, "demo-2");
    EXPECT_EQ(settings_snapshot(*s.state).installed_version, "bundle:demo-1");

    // A new emulator label: the emulator is replaced, the player's user file carried over.
    s.write_labels("demo-2", "demo-2");
    // A new inode shows the dolphin folder was swapped, while user.json written before still holds
    // the player's content.
    ASSERT_EQ(s.install(), shell::Json(nullptr));
    EXPECT_NE(inode(s.app_dir / "dolphin"), dolphin_before);
    EXPECT_EQ(read_file(user_json_path(s.app_dir)), R"({"uid":"u"})");
    EXPECT_EQ(settings_snapshot(*s.state).installed_version, "bundle:demo-2");

    // The first install's three lines come first in order; the last line belongs to the final
    // install.
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO install: started (installed build None)");
    EXPECT_EQ(lines[1], R"(INFO install: bundle Bundle { dolphin: "demo-1", pelko: "demo-1" }; Dolphin true, Pelko true)");
    EXPECT_EQ(lines[2], R"(INFO install: done (build Some("bundle:demo-1"), Pelko Some("demo-1")))");
    EXPECT_EQ(lines.back(), R"(INFO install: done (build Some("bundle:demo-2"), Pelko Some("demo-2")))");
}

TEST(InstallCommand, Refusals) {
    struct Case {
        std::string label;
        bool bundle;
        std::function<void(PageScene&)> arrange;
        std::string error;
        bool install_flag_after;
    };
    // Only the "busy" case ends with install_running true, because the arrange step set it and the
    // refused install does not clear it. Every other case expects false.
    const std::vector<Case> cases = {
        {"another install runs", true, [](PageScene& s) { s.state->install_running = true; }, "busy", true},
        {"a practice run is active", true, [](PageScene& s) { s.state->dolphin_running = true; }, "dolphinRunning",
         false},
        {"no practice bundle", false, [](PageScene&) {}, "noBundle", false},
        {"bundle.json unreadable", true, [](PageScene& s) { write_file(s.bundle / "bundle.json", R"(["only one"])"); },
         "bundle.json: invalid length 1, expected struct Bundle with 2 elements", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PageScene s(c.bundle);
        CapturedLog log(s.app_dir);
        c.arrange(s);
        // Each refusal returns its error text, sends no progress and creates neither the dolphin
        // folder nor launcher.json. The log holds just the start line and "ERROR install: "
        // followed by the same text.
        EXPECT_EQ(s.install(), Answer(std::unexpected(c.error)));
        EXPECT_EQ(s.state->install_running, c.install_flag_after);
        EXPECT_TRUE(s.progress().empty());  // nothing was unpacked
        EXPECT_FALSE(fs::exists(s.app_dir / "dolphin"));
        EXPECT_FALSE(fs::exists(s.app_dir / "launcher.json"));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO install: started (installed build None)",
                                                         "ERROR install: " + c.error}));
    }
}

// check_update on a bundle that lacks the pelko field gives the bare parse message without the
// "bundle.json: " prefix. The reject delivery still carries the damagedBundle cause.
TEST(CheckUpdateCommand, AnUnreadableBundleIsTheAnswersFailure) {
    PageScene s(true);
    write_file(dolphin_exe_path(s.app_dir), "exe");
    write_file(s.bundle / "bundle.json", R"({"dolphin":"demo-1"})");
    EXPECT_EQ(s.call("check_update"), Answer(std::unexpected("missing field `pelko`")));
    // With the cause beside it, as the install words the same bundle.
    std::vector<std::string> causes;
    for (const auto& d : s.page.deliveries())
        if (d.kind == shell::HeadlessApp::Delivery::Kind::Reject) causes.push_back(d.cause);
    EXPECT_EQ(causes, std::vector<std::string>{"damagedBundle"});
}

}  // namespace
}  // namespace launcher::installer
