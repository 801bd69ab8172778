// The monitor's real wait for the output readers: 3 seconds.
#include <gtest/gtest.h>

#include "launcher/src/practice/practice.h"
#include "launcher/src/practice/practice_test_support.h"

namespace launcher {
namespace {

using testing_support::Json;
using testing_support::Sandbox;

TEST(PracticeEndSlow, TheMonitorWaitsThreeSecondsForAReaderThatDoesNotEnd) {
    Sandbox s("slow");
    s.prepare_play();
    // Pelko exits at once while its grandchild prints only after sleeping 8 seconds, so an output
    // reader is still waiting when Pelko ends.
    standins::write_pelko_scenario(
        s.dir, {{"steps", Json::array({Json{{"grandchild", {{"sleep", 8}, {"out", "late line\n"}}}}, Json{{"exit", 0}}})}});
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_practice(s.handle(), *s.state));
    ASSERT_TRUE(s.wait_end(std::chrono::seconds(15)));
    const auto took = std::chrono::steady_clock::now() - begin;
    // At least the 3-second wait, and under 7 seconds, so the run ends before the grandchild's
    // line could appear.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(7));
    // The late line never reaches pelko.log; only the monitor's closing line does.
    EXPECT_EQ(s.pelko_log(), "-- launcher: Pelko ended (Ok(ExitStatus(ExitStatus(0))))\n");
}

}  // namespace
}  // namespace launcher
