#include "launcher/src/app/panic.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/files.h"

#include "launcher/src/app/log.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using common::testing::read_file_text;

TEST(PanicReportText, FileLineColumnThenTheMessage) {
    const auto here = std::source_location::current();
    const std::string where = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                              std::to_string(here.column());
    EXPECT_EQ(panic_report_text({here, "poisoned"}), "panicked at " + where + ":\npoisoned");
    EXPECT_EQ(panic_report_text({here, "two\nlines"}), "panicked at " + where + ":\ntwo\nlines");
    EXPECT_EQ(panic_report_text({here, std::nullopt}), "panicked at " + where);
}

// The launcher's real course: the hook writes the ERROR line, the previous hook reports to stderr
// and the process aborts. It runs in a child process; the parent reads the log afterwards.
class PanicDeathTest : public common::testing::TempDir {};

TEST_F(PanicDeathTest, AFatalErrorBecomesOneErrorLineThenThePreviousHookRuns) {
    const struct {
        const char* name;
        bool with_message;
        std::string tail;  // what follows the column in the log
    } cases[] = {
        {"text message", true, ":\nsettings lock\nis poisoned\n"},
        {"no text", false, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        EXPECT_DEATH(
            {
                if (!install_log(dir_ / "logs")) std::abort();
                install_panic_hook();
                log_info("before");
                if (c.with_message) common::fatal("settings lock\nis poisoned"); else common::fatal_without_message();
            },
            "thread 'main' panicked at .*panic_test\\.cpp");
        const std::string text = read_file_text(dir_ / "logs" / "launcher.log");
        const std::size_t second = text.find('\n') + 1;
        ASSERT_NE(second, 0u) << text;
        EXPECT_TRUE(text.substr(0, second).ends_with(" INFO before\n")) << text;
        const std::string report = text.substr(second);
        ASSERT_GT(report.size(), 21u) << text;
        EXPECT_EQ(report.substr(19, 8), "Z ERROR ") << report;
        const std::string prefix = "panicked at " + std::string(__FILE__) + ":";
        EXPECT_EQ(report.substr(27, prefix.size()), prefix) << report;
        // line:column, then the tail
        unsigned line = 0;
        unsigned column = 0;
        int consumed = 0;
        ASSERT_EQ(std::sscanf(report.c_str() + 27 + prefix.size(), "%u:%u%n", &line, &column, &consumed), 2) << report;
        EXPECT_GT(line, 0u);
        EXPECT_GT(column, 0u);
        EXPECT_EQ(report.substr(27 + prefix.size() + static_cast<std::size_t>(consumed)), c.tail) << report;
    }
}

TEST_F(PanicDeathTest, WithoutALogThePreviousHookStillReports) {
    EXPECT_DEATH(
        {
            reset_log_for_testing();
            install_panic_hook();
            common::fatal("nowhere to write");
        },
        "panicked at .*:\nnowhere to write");
}

// A start-up that stops by design (its data folder read-only, a limit too low) is no fault of the
// launcher: its line is the stop's own words, with no place in the source, and the process goes on
// to show its window.
TEST_F(PanicDeathTest, ADesignedStopIsLoggedInItsOwnWords) {
    reset_log_for_testing();
    ASSERT_TRUE(install_log(dir_ / "logs"));
    const std::string line = "error while setting up the application: the launcher's settings file /x cannot be read";
    log_stop(line);
    reset_log_for_testing();
    const std::string text = read_file_text(dir_ / "logs" / "launcher.log");
    ASSERT_GT(text.size(), 20u) << text;
    EXPECT_EQ(text.substr(19), "Z ERROR " + line + "\n") << text;
}

}  // namespace
}  // namespace launcher
