// The watch over the window tests' waits: a wait held past its bound ends the process with its
// name; waits that end within their bounds, nested or not, end nothing.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "testing/shell/wait_watch.h"

namespace testing_shell {
namespace {

using namespace std::chrono_literals;

TEST(WaitWatch, AWaitHeldPastItsBoundEndsTheProcessWithItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Held a minute against a bound of a second and a grace of a second.
    EXPECT_EXIT(
        {
            WaitWatch watch(1s);
            watch.watched("the windows to close", 10s, [&] {
                watch.watched("the page's answer", 1s, [] { std::this_thread::sleep_for(60s); });
            });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "Stuck: still waiting for the page's answer after [0-9]+ s");
    // Within their bounds, far.
    EXPECT_EXIT(
        {
            WaitWatch watch(10s);
            for (int i = 0; i < 3; ++i)
                watch.watched("the window to be shown", 5s, [&] {
                    watch.watched("the page's answer", 5s, [] { std::this_thread::sleep_for(100ms); });
                });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace testing_shell
