/*
 * Checks ExitStatus without starting any process: the text, debug and success forms of exit codes
 * and signal deaths, and the decoding of raw waitpid status words.
 */
#include "launcher/src/practice/process.h"

#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(ExitStatus, TextsAndDebugForms) {
    struct Case {
        ExitStatus status;
        std::string_view text, debug;
        bool success;
    } cases[] = {
        {ExitStatus::exited(0), "exit code: 0", "ExitStatus(ExitStatus(0))", true},
        {ExitStatus::exited(1), "exit code: 1", "ExitStatus(ExitStatus(1))", false},
        {ExitStatus::exited(255), "exit code: 255", "ExitStatus(ExitStatus(255))", false},
        {ExitStatus::exited(0x7fffffff), "exit code: 2147483647", "ExitStatus(ExitStatus(2147483647))", false},
        {ExitStatus::exited(0xc0000005), "exit code: 0xc0000005", "ExitStatus(ExitStatus(3221225477))", false},
        {ExitStatus::killed_by(SIGKILL), "signal: 9 (SIGKILL)", "ExitStatus(Signal(9, SIGKILL))", false},
        {ExitStatus::killed_by(SIGSEGV), "signal: 11 (SIGSEGV)", "ExitStatus(Signal(11, SIGSEGV))", false},
    };
    // The 0xc0000005 case shows the top bit switching text to hexadecimal while debug stays
    // decimal, 3221225477.
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.text(), c.text);
        EXPECT_EQ(c.status.debug(), c.debug);
        EXPECT_EQ(c.status.success(), c.success) << c.text;
    }
}

TEST(ExitStatus, FromWaitStatusWords) {
    // An exit code sits in bits 8-15 with the low seven bits zero, so 3<<8 decodes as exited(3).
    EXPECT_EQ(ExitStatus::from_wait_status(3 << 8), ExitStatus::exited(3));
    EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM), ExitStatus::killed_by(SIGTERM));
    // 0x80 is the core-dump bit; the signal is still read from the low seven bits.
    EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT | 0x80), ExitStatus::killed_by(SIGABRT));  // core dumped
}

}  // namespace
}  // namespace launcher
