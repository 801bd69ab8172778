#include "launcher/src/app/runtime.h"

#include <pthread.h>

#include <latch>
#include <set>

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
    spawn_task([&] {
        // A runtime task hands blocking work to the other pool and waits for its value.
        const std::string blocking_name = run_blocking([] { return thread_name(); });
        done.set_value({thread_name() + "/" + blocking_name, run_blocking([] { return 42; })});
    });
    auto [names, value] = done.get_future().get();
    EXPECT_EQ(names, "launcher-async/launcher-block");
    EXPECT_EQ(value, 42);
}

TEST(Runtime, TheRuntimeRunsTasksInParallel) {
    // Two tasks that each wait for the other can only finish when they run at the same time.
    std::latch both(2);
    std::promise<void> first;
    std::promise<void> second;
    spawn_task([&] {
        both.arrive_and_wait();
        first.set_value();
    });
    spawn_task([&] {
        both.arrive_and_wait();
        second.set_value();
    });
    first.get_future().get();
    second.get_future().get();
}

}  // namespace
}  // namespace launcher
