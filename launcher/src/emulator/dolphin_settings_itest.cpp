// The emulator settings on real ini files in a scratch emulator folder.

#include "launcher/src/emulator/dolphin_settings.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "launcher/src/commands/command_test_support.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/install/fuse_disk.h"

namespace launcher {
namespace {

using testing::file_text;
using testing::inode_of;
using testing::ScratchDir;
using testing::write_file;

// Each test gets a fresh ScratchDir. dir is declared before dolphin, so dolphin's initialiser can
// use dir.path(). The emulator folder itself is never created here.
class DolphinSettingsFiles : public ::testing::Test {
protected:
    std::filesystem::path dolphin_ini() const { return dolphin_config_path(dolphin, "Dolphin.ini"); }
    std::filesystem::path gfx_ini() const { return dolphin_config_path(dolphin, "GFX.ini"); }
    // A failed read records a test failure and returns the defaults, so the test goes on
    // comparing.
    DolphinSettings read() const {
        auto s = read_dolphin_settings(dolphin);
        EXPECT_TRUE(s) << s.error().text();
        return s.value_or(DolphinSettings{});
    }

    ScratchDir dir;
    std::filesystem::path dolphin = dolphin_folder(dir.path());
};

TEST_F(DolphinSettingsFiles, MissingFilesGiveTheDefaults) {
    // The dump shows both the key order and every default value: rumble and sidePanel true,
    // pelkoLevel 1, practiceLevel 4.
    EXPECT_EQ(dolphin_settings_json(read()).dump(),
              R"({"fullscreen":false,"borderless":false,"rumble":true,"sidePanel":true,"pelkoLevel":1,)"
              R"("pelkoCharacter":"","practiceLevel":4})");
    // Missing files count as missing keys: reading neither fails nor creates the folder.
    EXPECT_FALSE(std::filesystem::exists(dolphin));  // reading creates nothing
}

TEST_F(DolphinSettingsFiles, WriteCreatesBothFilesInKeyOrderAndReadsBack) {
    // 200 and 0 are out of range and " fox " is unnormalised. The write clamps the levels to 7 and
    // 1 and stores FOX.
    const DolphinSettings wanted{.fullscreen = true, .borderless = true, .rumble = false, .side_panel = false,
                                 .pelko_level = 200, .pelko_character = " fox ", .practice_level = 0};
    ASSERT_TRUE(write_dolphin_settings(dolphin, wanted));
    // Sections appear in the order their first key was set: Display for Fullscreen, then Glisso,
    // then Core. This follows the order of the writes table.
    EXPECT_EQ(file_text(dolphin_ini()),
              "[Display]\nFullscreen = True\n\n"
              "[Glisso]\nTandroHqSidePanel = False\nTandroHqPelkoLevel = 7\nTandroHqPelkoCharacter = FOX\n"
              "KorvelPracticePelkoLevel = 1\n\n"
              "[Core]\nAdapterRumble0 = False\nAdapterRumble1 = False\nAdapterRumble2 = False\nAdapterRumble3 = False\n");
    EXPECT_EQ(file_text(gfx_ini()), "[Settings]\nBorderlessFullscreen = True\n");
    EXPECT_EQ(read(), (DolphinSettings{.fullscreen = true, .borderless = true, .rumble = false, .side_panel = false,
                                       .pelko_level = 7, .pelko_character = "FOX", .practice_level = 1}));
    // No temporary copy is left beside the file once the write succeeds.
    EXPECT_FALSE(std::filesystem::exists(dolphin_ini().string() + ".tmp"));
}

TEST_F(DolphinSettingsFiles, EmptyCharacterWritesKeyLineEndingInBlank) {
    // "fox1" holds a digit, so it normalises to "". The key is still written, with an empty value.
    ASSERT_TRUE(write_dolphin_settings(dolphin, DolphinSettings{.pelko_character = "fox1"}));
    EXPECT_NE(file_text(dolphin_ini()).find("\nTandroHqPelkoCharacter = \n"), std::string::npos);
}

TEST_F(DolphinSettingsFiles, RewritingTheSameValuesTouchesNoFile) {
    const DolphinSettings s{.fullscreen = true, .pelko_level = 3, .pelko_character = "MARTH", .practice_level = 6};
    ASSERT_TRUE(write_dolphin_settings(dolphin, s));
    // A replaced file gets a new inode, so equal inodes show that neither file was rewritten.
    const auto before = std::pair(inode_of(dolphin_ini()), inode_of(gfx_ini()));
    ASSERT_TRUE(write_dolphin_settings(dolphin, s));
    EXPECT_EQ(std::pair(inode_of(dolphin_ini()), inode_of(gfx_ini())), before);
    // One changed key replaces only its own file.
    ASSERT_TRUE(write_dolphin_settings(dolphin, DolphinSettings{s.fullscreen, true, s.rumble, s.side_panel,
                                                                s.pelko_level, s.pelko_character, s.practice_level}));
    EXPECT_EQ(inode_of(dolphin_ini()), before.first);
    EXPECT_NE(inode_of(gfx_ini()), before.second);
}

// Ten changed keys in two files cost one read and one replace of each file, not one per key;
// the kernel's file events count them (with the closes, so that no two events in a row are alike
// and merged).
TEST_F(DolphinSettingsFiles, EachFileIsReadAndReplacedOncePerCall) {
    // The first write creates both files in the watched folder. The next call then changes every
    // one of their keys.
    ASSERT_TRUE(write_dolphin_settings(dolphin, DolphinSettings{}));
    const common::Fd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(events.valid());
    // Only the config folder is watched, so every event names a file in it or the folder itself.
    ASSERT_GE(::inotify_add_watch(events.get(), dolphin_ini().parent_path().c_str(), IN_OPEN | IN_CLOSE | IN_MOVED_TO), 0);
    const DolphinSettings every_key_changed{.fullscreen = true, .borderless = true, .rumble = false,
                                            .side_panel = false, .pelko_level = 5, .pelko_character = "FOX",
                                            .practice_level = 8};
    ASSERT_TRUE(write_dolphin_settings(dolphin, every_key_changed));

    std::map<std::string, std::pair<int, int>> opened_and_replaced;
    // One nonblocking read must hold every event of the call. The buffer is aligned so that
    // records can be cast to inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    const ssize_t n = ::read(events.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is a header followed by a padded name of event->len bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;  // the folder itself, opened to sync it
        auto& [opened, replaced] = opened_and_replaced[event->name];
        if (event->mask & IN_OPEN) ++opened;
        // IN_MOVED_TO marks a copy renamed onto the name, that is, a replace.
        if (event->mask & IN_MOVED_TO) ++replaced;
    }
    // Copies written under other names are counted under those names. One open of Dolphin.ini is
    // therefore its single read.
    EXPECT_EQ(opened_and_replaced["Dolphin.ini"], std::pair(1, 1));
    EXPECT_EQ(opened_and_replaced["GFX.ini"], std::pair(1, 1));
    EXPECT_EQ(read(), every_key_changed);
}

TEST_F(DolphinSettingsFiles, ValuesReadWithTheirFallbacks) {
    struct Case {
        std::string glisso;  // lines of the Glisso section
        std::uint8_t pelko_level, practice_level;
        std::string character;
    };
    // Worked cases: "+5" gives 5 and "005" gives 5. "05" gives 5, but "++5" falls back to 4. "10"
    // is above 9, so it gives 4, and "0" falls back to 1. "fo x" and "Falco2" give "".
    const Case cases[] = {
        {"TandroHqPelkoLevel = 0\nKorvelPracticePelkoLevel = 10", 1, 4, ""},
        {"TandroHqPelkoLevel = 8\nKorvelPracticePelkoLevel = 9", 1, 9, ""},
        {"TandroHqPelkoLevel = -3\nKorvelPracticePelkoLevel = -1", 1, 4, ""},
        {"TandroHqPelkoLevel = abc\nKorvelPracticePelkoLevel = 1.5", 1, 4, ""},
        {"TandroHqPelkoLevel = 256\nKorvelPracticePelkoLevel = 0", 1, 4, ""},
        {"TandroHqPelkoLevel = +5\nKorvelPracticePelkoLevel = 005", 5, 5, ""},
        {"TandroHqPelkoLevel = 05\nKorvelPracticePelkoLevel = ++5", 5, 4, ""},
        {"TandroHqPelkoLevel = 5 5\nKorvelPracticePelkoLevel = +", 1, 4, ""},
        {"TandroHqPelkoLevel =\nKorvelPracticePelkoLevel =", 1, 4, ""},
        {"TandroHqPelkoCharacter =  fox ", 1, 4, "FOX"},
        {"TandroHqPelkoCharacter = fo x", 1, 4, ""},
        {"TandroHqPelkoCharacter = Falco2", 1, 4, ""},
        {"TandroHqPelkoCharacter = ABCDEFGHIJKLMNOPQ", 1, 4, ""},
        {"TandroHqPelkoCharacter = abcdefghijklmnop", 1, 4, "ABCDEFGHIJKLMNOP"},
    };
    for (const Case& c : cases) {
        // The file is rewritten whole for each case, with only the Glisso section, so every other
        // key takes its default.
        write_file(dolphin_ini(), "[Glisso]\n" + c.glisso + "\n");
        const DolphinSettings s = read();
        EXPECT_EQ(s.pelko_level, c.pelko_level) << c.glisso;
        EXPECT_EQ(s.practice_level, c.practice_level) << c.glisso;
        EXPECT_EQ(s.pelko_character, c.character) << c.glisso;
    }
}

TEST_F(DolphinSettingsFiles, BooleansReadTrueOnlyForTrueInAnyCase) {
    struct Case {
        std::string dolphin, gfx;
        bool fullscreen, borderless, rumble, side_panel;
    };
    // The second case shows that lower-case section and key names are matched. The rumble cases
    // show that "1" on one port turns rumble off, an absent port counts as true, and a ';' line
    // with CRLF endings is ignored.
    const Case cases[] = {
        {"", "", false, false, true, true},
        {"[display]\nfullscreen=true\n[Glisso]\nTandroHqSidePanel = TRUE\n", "[Settings]\nBorderlessFullscreen = tRuE\n",
         true, true, true, true},
        {"[Display]\nFullscreen = 1\n[Glisso]\nTandroHqSidePanel = yes\n", "[Settings]\nBorderlessFullscreen =\n", false,
         false, true, false},
        {"[Core]\nAdapterRumble0 = True\nAdapterRumble2 = 1\n", "", false, false, false, true},
        {"[Core]\nAdapterRumble0 = True\nAdapterRumble1 = true\nAdapterRumble3 = TRUE\n", "", false, false, true,
         true},
        {"[Core]\r\n;AdapterRumble1 = False\r\n", "", false, false, true, true},
    };
    for (const Case& c : cases) {
        write_file(dolphin_ini(), c.dolphin);
        write_file(gfx_ini(), c.gfx);
        const DolphinSettings s = read();
        EXPECT_EQ(std::tuple(s.fullscreen, s.borderless, s.rumble, s.side_panel),
                  std::tuple(c.fullscreen, c.borderless, c.rumble, c.side_panel))
            << c.dolphin << "|" << c.gfx;
    }
}

TEST_F(DolphinSettingsFiles, InvalidUtf8FailsWithoutRepair) {
    // The invalid byte is in GFX.ini, while Dolphin.ini does not exist yet.
    write_file(gfx_ini(), "[Settings]\nBorderlessFullscreen = \xff\n");
    const auto read_result = read_dolphin_settings(dolphin);
    ASSERT_FALSE(read_result);
    EXPECT_EQ(read_result.error().text(), "stream did not contain valid UTF-8");

    // Both files are read before either is written, so a failed read writes nothing.
    const auto written = write_dolphin_settings(dolphin, DolphinSettings{.fullscreen = true});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "stream did not contain valid UTF-8");
    // Dolphin.ini's edit comes first in the list, yet it is not created, because GFX.ini's read
    // failed before anything was written.
    EXPECT_FALSE(std::filesystem::exists(dolphin_ini()));
    EXPECT_EQ(file_text(gfx_ini()), "[Settings]\nBorderlessFullscreen = \xff\n");
}

TEST_F(DolphinSettingsFiles, UnreadableFileFailsWithTheOsText) {
    // A directory at the file's path makes the read fail with the OS error text and number.
    std::filesystem::create_directories(dolphin_ini());  // a folder where the file should be
    const auto s = read_dolphin_settings(dolphin);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Is a directory (os error 21)");
}

TEST_F(DolphinSettingsFiles, FirstInstallDefaultsKeepPresentKeys) {
    write_file(dolphin_ini(), "[Core]\r\nAdapterRumble1 = True\r\n");
    ASSERT_TRUE(write_first_install_defaults(dolphin));
    // The present AdapterRumble1 = True is kept. The missing ports are added after it within Core,
    // Display comes next as a new section, and CRLF line endings become LF.
    const std::string expected =
        "[Core]\nAdapterRumble1 = True\nAdapterRumble0 = False\nAdapterRumble2 = False\nAdapterRumble3 = False\n\n"
        "[Display]\nFullscreen = True\n";
    EXPECT_EQ(file_text(dolphin_ini()), expected);
    const ino_t inode = inode_of(dolphin_ini());
    // The same text is written again in place. Since nothing is then added, the defaults call must
    // leave the inode unchanged.
    write_file(dolphin_ini(), expected);
    ASSERT_TRUE(write_first_install_defaults(dolphin));
    EXPECT_EQ(inode_of(dolphin_ini()), inode);

    // A present Fullscreen = False is kept, even though the default is True.
    write_file(dolphin_ini(), "[Display]\nFullscreen = False\n");
    ASSERT_TRUE(write_first_install_defaults(dolphin));
    EXPECT_EQ(file_text(dolphin_ini()),
              "[Display]\nFullscreen = False\n\n[Core]\nAdapterRumble0 = False\nAdapterRumble1 = False\n"
              "AdapterRumble2 = False\nAdapterRumble3 = False\n");
}

// Dolphin.ini and GFX.ini are saved both or neither: a disk that fails the save of either, or the
// commit between them, leaves both as they were, no copy beside them, and names the file struck.
TEST_F(DolphinSettingsFiles, AFailedSaveOfEitherFileLeavesBothAsTheyWere) {
    const std::string before_dolphin = "[Display]\nFullscreen = False\n";
    const std::string before_gfx = "[Settings]\nBorderlessFullscreen = False\n";
    const struct {
        const char* name;
        nlohmann::json rule;
        const char* struck;
        const char* text;
    } cases[] = {
        {"no room for the new GFX.ini", {{"op", "write"}, {"path", "GFX.ini.new"}, {"errno", ENOSPC}}, "GFX.ini",
         "No space left on device (os error 28)"},
        {"an I/O error on the new Dolphin.ini", {{"op", "create"}, {"path", "Dolphin.ini.new"}, {"errno", EIO}},
         "Dolphin.ini", "Input/output error (os error 5)"},
        {"no room for the commit", {{"op", "write"}, {"path", "launcher-ini.pending.tmp"}, {"errno", ENOSPC}},
         "launcher-ini.pending", "No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path config = dolphin_ini().parent_path();
        const std::filesystem::path backing = dir.path() / "backing";
        // The backing is cleared so that each case starts with exactly the two original files.
        std::filesystem::remove_all(backing);
        write_file(backing / "Dolphin.ini", before_dolphin);
        write_file(backing / "GFX.ini", before_gfx);
        std::filesystem::create_directories(config);
        // The faulty disk is mounted over the config folder, stored in backing, and fails the
        // operation named by the rule.
        auto disk = installer::testing::FuseDisk::faulty(config, backing, nlohmann::json::array({c.rule}));
        // The test is skipped where FUSE cannot mount.
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        const DolphinSettings wanted{.fullscreen = true, .borderless = true};
        const auto saved = write_dolphin_settings(dolphin, wanted);
        ASSERT_FALSE(saved);
        // The error names the target file, or launcher-ini.pending for the marker, not the copy
        // that failed.
        EXPECT_EQ(saved.error().path, config / c.struck);
        EXPECT_EQ(saved.error().text(), c.text);
        EXPECT_EQ(file_text(dolphin_ini()), before_dolphin);
        EXPECT_EQ(file_text(gfx_ini()), before_gfx);
        for (const auto& entry : std::filesystem::directory_iterator(config))
            EXPECT_TRUE(entry.path() == dolphin_ini() || entry.path() == gfx_ini()) << entry.path() << " was left behind";
        // The disk is dropped before the next case rebuilds its backing.
        disk.reset();
    }
}

// What an edit stopped by a crash left is settled: without its marker, it never happened; with
// it, every copy still waiting is put in place.
TEST_F(DolphinSettingsFiles, AStoppedEditIsSettledByWhetherItWasCommitted) {
    const std::filesystem::path config = dolphin_ini().parent_path();
    const struct {
        const char* name;
        bool marker;
        bool dolphin_copy;  // Dolphin.ini.new still there (else already in place)
        const char* dolphin_after;
        const char* gfx_after;
    } cases[] = {
        {"copies made, no marker", false, true, "old D\n", "old G\n"},
        {"committed, nothing in place yet", true, true, "new D\n", "new G\n"},
        {"committed, Dolphin.ini in place", true, false, "new D\n", "new G\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config);
        // When Dolphin.ini's copy is already in place, the file already holds the new text and no
        // Dolphin.ini.new exists.
        write_file(dolphin_ini(), c.dolphin_copy ? "old D\n" : "new D\n");
        write_file(gfx_ini(), "old G\n");
        if (c.dolphin_copy) write_file(config / "Dolphin.ini.new", "new D\n");
        write_file(config / "GFX.ini.new", "new G\n");
        // The marker lists every file of the edit that still has to be put in place.
        if (c.marker) write_file(config / ini_pending_name, "Dolphin.ini\nGFX.ini\n");
        ASSERT_TRUE(settle_ini_edits(config));
        EXPECT_EQ(file_text(dolphin_ini()), c.dolphin_after);
        EXPECT_EQ(file_text(gfx_ini()), c.gfx_after);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(config)) ++entries;
        // Two entries mean that every copy and the marker were removed, whichever way the edit was
        // settled.
        EXPECT_EQ(entries, 2u);
    }
}

TEST_F(DolphinSettingsFiles, ConcurrentEditsOfOneFileLoseNothing) {
    // Four threads each add 20 distinct keys to one file. A read-modify-write that is not
    // serialised would drop some of them.
    constexpr int threads = 4, keys_each = 20;
    std::vector<std::jthread> editors;
    for (int t = 0; t < threads; ++t) {
        editors.emplace_back([&, t] {
            for (int k = 0; k < keys_each; ++k) {
                const std::string key = fmt::format("Key{}_{}", t, k);
                ASSERT_TRUE(edit_ini_file(dolphin_ini(), [&](const std::string& text) {
                    return ini_set(text, "Logs", key, "True");
                }));
            }
        });
    }
    // Clearing the vector joins every jthread before the file is read.
    editors.clear();
    const std::string text = file_text(dolphin_ini());
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < keys_each; ++k)
            EXPECT_EQ(ini_get(text, "Logs", fmt::format("Key{}_{}", t, k)), "True");
}

}  // namespace
}  // namespace launcher
