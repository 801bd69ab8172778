#include "launcher/src/app/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace launcher {
namespace {

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Runtime, TasksRunOnNamedPoolThreadsAndBlockingWorkAnswers) {
    std::promise<std::pair<std::string, int>> done;
    ASSERT_TRUE(spawn_task([&] {
        // A runtime task hands blocking work to the other pool and waits for its value.
        const std::string blocking_name = run_blocking([] { return thread_name(); });
        done.set_value({thread_name() + "/" + blocking_name, run_blocking([] { return 42; })});
    }));
    auto [names, value] = done.get_future().get();
    EXPECT_EQ(names, "launcher-async/launcher-block");
    EXPECT_EQ(value, 42);
}

TEST(Runtime, TheRuntimeRunsTasksInParallel) {
    // Two tasks that each wait for the other can only finish when they run at the same time.
    std::latch both(2);
    std::promise<void> first;
    std::promise<void> second;
    ASSERT_TRUE(spawn_task([&] {
        both.arrive_and_wait();
        first.set_value();
    }));
    ASSERT_TRUE(spawn_task([&] {
        both.arrive_and_wait();
        second.set_value();
    }));
    first.get_future().get();
    second.get_future().get();
}

// On a two-thread pool (a two-core machine) four long tasks in flight still leave room: a short
// task posted after them runs while they are all still held.
TEST(Runtime, AShortTaskNeverWaitsBehindLongOnes) {
    ElasticPool& pool = ElasticPool::create(2, "test-elastic");
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.post([&running, held] {
            ++running;
            held.wait();
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(running.load(), 4) << "the long tasks do not all run at once";
    std::promise<void> quick;
    ASSERT_TRUE(pool.post([&quick] { quick.set_value(); }));
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the short task waited behind the long ones";
    EXPECT_GE(pool.threads(), 5u);
    release.set_value();
}

// At the cap every thread is busy: a further task is refused at once with a text that says so
// (never queued behind tasks that may take hours), and is accepted again once a thread is free.
TEST(Runtime, PastTheCapATaskIsRefusedUntilAThreadIsFree) {
    ElasticPool& pool = ElasticPool::create(1, "test-cap", 3);
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    // The held tasks touch nothing of this frame: they may still be ending after the test returns.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([held] { held.wait(); }));
    bool ran = false;
    auto refused = pool.post([&ran] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "too many tasks in flight (3): try again when some have finished");
    EXPECT_EQ(pool.threads(), 3u);

    release.set_value();
    std::promise<void> later;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    common::Result<void> accepted = std::unexpected(common::Error("not tried"));
    while (!(accepted = pool.post([&later] { later.set_value(); })) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.threads(), 3u);
}

}  // namespace
}  // namespace launcher
