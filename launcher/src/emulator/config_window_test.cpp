/*
 * Tests of prepare_logger_ini against whole Logger.ini texts. They expect it to switch file
 * logging on and turn on the four listed log channels. They also expect it to keep Verbosity at 4
 * or higher and leave every other line as it was.
 */
#include "launcher/src/emulator/config_window.h"

#include <gtest/gtest.h>

#include "launcher/src/emulator/dolphin_ini.h"

namespace launcher {
namespace {

// The exact result for an empty input. It has the same layout that ini_set gives when each key is
// set in turn on empty text: a blank line before the appended [Logs] section, and LF line ends.
constexpr std::string_view PREPARED =
    "[Options]\n"
    "WriteToFile = True\n"
    "Verbosity = 4\n"
    "\n"
    "[Logs]\n"
    "GLISSO = True\n"
    "GLISSO_ONLINE = True\n"
    "GLISSO_EXT_ONLINE = True\n"
    "NETPLAY = True\n";

TEST(LoggerIni, AMissingFileBecomesBothSections) { EXPECT_EQ(prepare_logger_ini(""), PREPARED); }

TEST(LoggerIni, AlreadyPreparedTextComesBackUnchanged) {
    EXPECT_EQ(prepare_logger_ini(std::string(PREPARED)), PREPARED);
}

// The CRLF input comes back with LF ends. NETPLAY is switched in place. The missing channels go
// before [Options], at the end of the Logs section. Verbosity 5 is kept.
TEST(LoggerIni, KeepsOtherLinesAndSwitchesOnWhatIsOff) {
    const std::string before =
        "; emulator's own comment\r\n"
        "[Logs]\r\n"
        "NETPLAY = False\r\n"
        "OSREPORT = True\r\n"
        "[Options]\r\n"
        "WriteToFile=False\r\n"
        "Verbosity = 5\r\n";
    EXPECT_EQ(prepare_logger_ini(before),
              "; emulator's own comment\n"
              "[Logs]\n"
              "NETPLAY = True\n"
              "OSREPORT = True\n"
              "GLISSO = True\n"
              "GLISSO_ONLINE = True\n"
              "GLISSO_EXT_ONLINE = True\n"
              "[Options]\n"
              "WriteToFile = True\n"
              "Verbosity = 5\n");
}

// Kept: decimal text from 4 to 255, with or without a leading "+". Replaced by 4: lower, negative,
// non-numeric, over 255 or empty.
TEST(LoggerIni, VerbosityBelow4OrNotANumberBecomes4) {
    struct Case {
        std::string_view value;
        std::string_view after;
    } cases[] = {
        {"5", "5"}, {"+6", "+6"}, {"4", "4"}, {"255", "255"}, {"2", "4"},
        {"-1", "4"}, {"abc", "4"}, {"300", "4"}, {"", "4"},
    };
    for (const auto& c : cases) {
        std::string text = "[Options]\nVerbosity = " + std::string(c.value) + "\n";
        EXPECT_EQ(ini_get(prepare_logger_ini(text), "Options", "Verbosity"), std::string(c.after)) << c.value;
    }
}

}  // namespace
}  // namespace launcher
