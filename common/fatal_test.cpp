/*
 * Checks how fatal errors end work in each fatal mode. The Unwinding fixture switches to
 * FatalMode::Unwind and installs a hook that records reports, so tests can catch Panic and count
 * reports; TearDown restores the earlier hook and Abort mode. Death tests run in a child process
 * and check the stderr report, the exit status per thread, and the guard against a hook that fails
 * fatally.
 */
#include "common/fatal.h"

#include <pthread.h>

#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/poison_mutex.h"

namespace common {
namespace {

// Fatal errors unwind (the library's mode) while a test runs; reports are collected.
class Unwinding : public ::testing::Test {
protected:
    void SetUp() override {
        set_fatal_mode(FatalMode::Unwind);
        // take_panic_hook also empties the slot, so the saved hook is the one in force or the
        // default report, and TearDown puts it back.
        previous_ = take_panic_hook();
        set_panic_hook([this](const PanicReport& report) { reports_.push_back(report); });
    }
    void TearDown() override {
        set_panic_hook(previous_);
        set_fatal_mode(FatalMode::Abort);
    }
    PanicHook previous_;
    std::vector<PanicReport> reports_;
};

TEST_F(Unwinding, FatalRunsTheHookThenThrowsPanic) {
    std::source_location here;
    try {
        // The location is captured on the same line as the call so that the reported line matches
        // it.
        here = std::source_location::current(); fatal("boom");
    } catch (const Panic& panic) {
        EXPECT_EQ(panic.report.message, "boom");
        EXPECT_EQ(panic.report.location.line(), here.line());
        EXPECT_STREQ(panic.report.location.file_name(), here.file_name());
    }
    try {
        fatal_without_message();
    } catch (const Panic& panic) {
        EXPECT_EQ(panic.report.message, std::nullopt);
    }
    // The hook runs before each throw, so both calls left a report.
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].message, "boom");
}

TEST_F(Unwinding, AHolderThatFailsPoisonsTheLock) {
    PoisonMutex<int> counter(0);
    std::thread worker([&] {
        try {
            auto guard = counter.lock();
            *guard = 1;
            // The fatal mode is process-wide, so the worker unwinds too and drops its guard while
            // unwinding; the test expects that to poison the lock.
            fatal("worker failed while holding the lock");
        } catch (const Panic&) {
        }
    });
    worker.join();
    EXPECT_TRUE(counter.is_poisoned());
    EXPECT_FALSE(counter.try_lock_unpoisoned().has_value());
    // Locking a poisoned mutex is expected to be a fatal error of its own, hence a second report.
    EXPECT_THROW((void)counter.lock(), Panic);
    ASSERT_EQ(reports_.size(), 2u);  // the worker's failure, then the poisoned lock
    EXPECT_NE(reports_[1].message->find("PoisonError"), std::string::npos);

    PoisonMutex<int> healthy(0);
    { *healthy.lock() = 5; }
    EXPECT_FALSE(healthy.is_poisoned());
    EXPECT_EQ(**healthy.try_lock_unpoisoned(), 5);
}

TEST(PanicHook, TakeReturnsTheHookInForce) {
    const PanicHook original = take_panic_hook();  // the default when nothing was installed
    int calls = 0;
    set_panic_hook([&](const PanicReport&) { ++calls; });
    // This take clears the slot again, so the default report is in force until the original is set
    // back.
    const PanicHook taken = take_panic_hook();
    taken(PanicReport{std::source_location::current(), "x"});
    EXPECT_EQ(calls, 1);
    set_panic_hook(original);
}

TEST(FatalDeathTest, DefaultReportGoesToStderrAndAborts) {
    EXPECT_DEATH(fatal("first line\nsecond line"),
                 "thread 'main' panicked at .*fatal_test\\.cpp:[0-9]+:[0-9]+:\nfirst line\nsecond line");
    EXPECT_DEATH(fatal_without_message(), "thread 'main' panicked at .*fatal_test\\.cpp:[0-9]+:[0-9]+\n");
}

// The launcher's mode: a fatal error of the main thread ends the process as a failed main function
// does (status 101: no signal, so no core file and no crash report); another thread's aborts.
TEST(FatalDeathTest, OnlyTheMainThreadExitsWith101InTheLaunchersMode) {
    EXPECT_EXIT(
        {
            set_fatal_mode(FatalMode::ExitOnMainThread);
            fatal("setup failed");
        },
        ::testing::ExitedWithCode(101), "thread 'main' panicked at .*fatal_test\\.cpp:[0-9]+:[0-9]+:\nsetup failed");
    EXPECT_EXIT(
        {
            set_fatal_mode(FatalMode::ExitOnMainThread);
            std::thread([] {
                // A named thread that is not the main one: in this mode it aborts instead of
                // exiting, and the report carries its name.
                pthread_setname_np(pthread_self(), "worker");
                fatal("worker failed");
            }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "thread 'worker' panicked at .*:\nworker failed");
}

TEST(FatalDeathTest, AHookThatFailsDoesNotRecurse) {
    // The inner fatal finds a report already under way on this thread and aborts at once, whatever
    // the mode.
    EXPECT_DEATH(
        {
            set_panic_hook([](const PanicReport&) { fatal("inside the hook"); });
            fatal("outer");
        },
        "fatal error while reporting a fatal error");
}

}  // namespace
}  // namespace common
