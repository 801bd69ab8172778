/*
 * Byte-exact tests of the ini text functions and of the white-space trim they rely on. They also
 * cover the two path joins. Each table-driven test streams its input or case name into the failure
 * message, so a failing case names itself.
 */
#include "launcher/src/emulator/dolphin_ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/src/app/white_space.h"

namespace launcher {
namespace {

// Only a CR directly before an LF is dropped, so "a\r\r\n" keeps one CR. The empty piece after a
// final LF is no line, so "a\n\n" gives two lines, not three.
TEST(IniLines, SplitsAfterLineFeedsAndDropsOneCarriageReturn) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"a\nb\r", {"a", "b\r"}},  // a final CR without LF stays in the line
        {"\n", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(ini_lines(c.text), c.lines) << c.text;
}

// The key stops at the first "=", so "a=b=c" gives "a". An empty key is still a key, not none.
// Trimming also removes non-ASCII white space such as U+3000 and U+00A0.
TEST(IniKey, IsTheTrimmedTextBeforeTheFirstEquals) {
    EXPECT_EQ(ini_key(" Fullscreen = True"), "Fullscreen");
    EXPECT_EQ(ini_key("a=b=c"), "a");
    EXPECT_EQ(ini_key("=x"), "");
    EXPECT_EQ(ini_key("\u3000Key\u00A0= v"), "Key");
    EXPECT_EQ(ini_key("no equals here"), std::nullopt);
}

// The lines are 0 "x", 1 "  [core]  ", 2 "a = 1", 3 "", 4 "  [Display]", 5 "b = 2", 6 "[Core]", 7
// "c = 3". The trimmed, case-blind match stops at 1, so the second [Core] at 6 is never reached.
TEST(FindSection, MatchesTrimmedHeaderIgnoringAsciiCase) {
    const std::string text = "x\n  [core]  \na = 1\n\n  [Display]\nb = 2\n[Core]\nc = 3\n";
    const auto lines = ini_lines(text);
    const auto core = find_section(lines, "Core");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->header, 1u);
    EXPECT_EQ(core->end, 4u);  // the next line beginning with "[" after leading blanks
    const auto display = find_section(lines, "display");
    ASSERT_TRUE(display);
    EXPECT_EQ(display->header, 4u);
    EXPECT_EQ(display->end, 6u);
    EXPECT_FALSE(find_section(lines, "Glisso"));
    const auto last = ini_lines("[A]\nk=v\n");
    // For the last section, end is the number of lines, here 2.
    EXPECT_EQ(find_section(last, "A")->end, 2u);
}

// The value is everything after the first "=", trimmed, so "A = x = y" reads "x = y". A ";" before
// the key makes it part of the key, so that line never matches.
TEST(IniGet, ReadsTheFirstMatchingKeyOfTheFirstSection) {
    struct Case {
        std::string text;
        std::string_view section, key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"[Display]\nfullscreen=true\n", "Display", "Fullscreen", "true"},
        {"[Display]\r\nFullscreen =  True \r\n", "Display", "Fullscreen", "True"},
        {"[Display]\n;Fullscreen = True\n", "Display", "Fullscreen", std::nullopt},
        {"[Display]\nFullscreen = 1\nFullscreen = 2\n", "Display", "Fullscreen", "1"},
        {"[Core]\nA = 1\n[Core]\nA = 2\nB = 3\n", "Core", "A", "1"},
        {"[Core]\nA = 1\n[Core]\nB = 3\n", "Core", "B", std::nullopt},  // only the first occurrence counts
        {"[ Core ]\nA = 1\n", "Core", "A", std::nullopt},                // blanks inside the brackets
        {"[Core] ; note\nA = 1\n", "Core", "A", std::nullopt},           // a comment after the header
        {"A = 1\n", "Core", "A", std::nullopt},
        {"[Core]\nA =\n", "Core", "A", ""},
        {"[Core]\nA = x = y\n", "Core", "A", "x = y"},
        {"[Other]\nA = 1\n[Core]\n", "Core", "A", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ini_get(c.text, c.section, c.key), c.value) << c.text;
}

TEST(IniSet, WritesExactBytes) {
    struct Case {
        const char* what;
        std::string text;
        std::string_view section, key, value;
        std::string expected;
    };
    // A section runs up to the next "[" line, so a blank line before it belongs to the section,
    // and an inserted key goes after that blank. No blank line is added before a new section when
    // the last line already trims to empty.
    const Case cases[] = {
        {"empty text", "", "Core", "AdapterRumble0", "False", "[Core]\nAdapterRumble0 = False\n"},
        {"replace in the launcher's form",
         "[Display]\nFullscreen=False\n\n[Core]\nA = 1\n", "Display", "Fullscreen", "True",
         "[Display]\nFullscreen = True\n\n[Core]\nA = 1\n"},
        {"insert before the next header, after the blank line",
         "[Display]\nFullscreen=False\n\n[Core]\nA = 1\n", "Display", "RenderToMain", "True",
         "[Display]\nFullscreen=False\n\nRenderToMain = True\n[Core]\nA = 1\n"},
        {"append to the last section", "[Core]\nA = 1", "Core", "B", "2", "[Core]\nA = 1\nB = 2\n"},
        {"new section after a key line", "[Core]\nA = 1\n", "Glisso", "K", "v",
         "[Core]\nA = 1\n\n[Glisso]\nK = v\n"},
        {"new section after an empty last line", "[Core]\nA = 1\n\n", "Glisso", "K", "v",
         "[Core]\nA = 1\n\n[Glisso]\nK = v\n"},
        {"new section after a blank-only last line", "[Core]\nA = 1\n \t\n", "Glisso", "K", "v",
         "[Core]\nA = 1\n \t\n[Glisso]\nK = v\n"},
        {"CRLF in, LF out", "[Core]\r\nA = 1\r\nB = 2\r\n", "Core", "A", "3", "[Core]\nA = 3\nB = 2\n"},
        {"empty value", "", "Glisso", "TandroHqPelkoCharacter", "", "[Glisso]\nTandroHqPelkoCharacter = \n"},
        {"key matched in another case keeps later duplicates",
         "[core]\nadapterrumble0 = True\nAdapterRumble0 = True\n", "Core", "AdapterRumble0", "False",
         "[core]\nAdapterRumble0 = False\nAdapterRumble0 = True\n"},
        {"header with blanks inside gets a second section", "[ Core ]\nA = 1\n", "Core", "A", "2",
         "[ Core ]\nA = 1\n\n[Core]\nA = 2\n"},
        {"only the first of two sections is edited", "[Core]\nA = 1\n[Core]\nB = 1\n", "Core", "B", "2",
         "[Core]\nA = 1\nB = 2\n[Core]\nB = 1\n"},
        {"comment line never matches", "[Core]\n;A = 1\n", "Core", "A", "2", "[Core]\n;A = 1\nA = 2\n"},
        {"a trailing CR without LF stays in the last line", "[Core]\nX = 1\r", "Core", "A", "2",
         "[Core]\nX = 1\r\nA = 2\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ini_set(c.text, c.section, c.key, c.value), c.expected) << c.what;
}

// Setting the value a line already holds, in "key = value" form, returns the text unchanged. The
// file edit compares byte for byte, so such an edit writes nothing.
TEST(IniSet, SettingTheHeldValueInLauncherFormChangesNothing) {
    const std::string text = "[Display]\nFullscreen = True\n\n[Core]\nAdapterRumble0 = False\n";
    EXPECT_EQ(ini_set(text, "Display", "Fullscreen", "True"), text);
    // The replaced line takes the caller's key spelling, while the header keeps its own.
    EXPECT_EQ(ini_set(text, "core", "adapterrumble0", "False"),
              "[Display]\nFullscreen = True\n\n[Core]\nadapterrumble0 = False\n");  // the caller's key spelling
}

// The list holds every Unicode White_Space character. Trimming removes runs of them from both ends
// only, keeping the inner space of "x y".
TEST(WhiteSpace, TrimsEveryUnicodeWhiteSpaceCharacterAndNothingElse) {
    const std::string all_white =
        "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
        "\u2028\u2029\u202F\u205F\u3000";
    EXPECT_EQ(trim_white_space(all_white + "x y" + all_white), "x y");
    EXPECT_EQ(trim_white_space(all_white), "");
    // Not White_Space: zero-width space, BOM, NUL; invalid bytes are kept as they are.
    const std::string kept_texts[] = {"\u200B", "\uFEFF", std::string("\0", 1), "\xC2", "\xE3\x80"};
    for (const std::string& kept : kept_texts)
        EXPECT_EQ(trim_white_space(kept), kept);
    EXPECT_EQ(trim_white_space_start("  [x] "), "[x] ");
    EXPECT_EQ(trim_white_space_end("é\u3000"), "é");
}

// Pure joins: nothing on disk is checked, and the separators come from std::filesystem::path.
TEST(DolphinConfigPath, IsUnderUserConfig) {
    EXPECT_EQ(dolphin_config_path("/d/dolphin", "GFX.ini"), std::filesystem::path("/d/dolphin/User/Config/GFX.ini"));
    EXPECT_EQ(dolphin_folder("/d"), std::filesystem::path("/d/dolphin"));
}

}  // namespace
}  // namespace launcher
