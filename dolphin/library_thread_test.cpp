// A fatal error on one of the library's threads ends that thread only and poisons its locks.

#include "dolphin/library_thread.h"

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/poison_mutex.h"
#include "testing/fakehost/child_process.h"

namespace {

TEST(LibraryThread, FatalErrorEndsOnlyThatThreadAndPoisonsItsLocks) {
    // The body runs in a child process; `run` carries its exit code, stderr text and returned
    // JSON.
    const auto run = fakehost::run_in_child([] {
        // Unwind mode lets common::fatal raise common::Panic, which the thread guard and the catch
        // below rely on.
        common::set_fatal_mode(common::FatalMode::Unwind);
        common::PoisonMutex<int> shared(1);
        bool reached_end = false;
        std::string os_name;
        std::string full_name;
        // The name is 33 characters, so the OS copy is cut to its first 15 while
        // current_thread_name keeps all of it.
        auto thread = dolphin_logger::spawn_library_thread("GameReporterQueueProcessingThread", [&] {
            // Sixteen bytes hold the 15 name bytes plus the terminating NUL.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            os_name = name;
            full_name = dolphin_logger::current_thread_name();
            // The guard is still held when fatal throws, so unwinding through it poisons the
            // mutex.
            auto guard = shared.lock();
            *guard = 2;
            common::fatal("something broke");
            reached_end = true;
        });
        if (!thread) return nlohmann::json("no thread");
        thread->join();
        nlohmann::json out{{"reached_end", reached_end}, {"poisoned", shared.is_poisoned()},
                           {"os_name", os_name}, {"full_name", full_name}};
        // The main thread goes on; taking the poisoned lock is its own fatal error.
        try {
            (void)shared.lock();
            out["lock"] = "taken";
        } catch (const common::Panic& p) {
            out["lock"] = p.report.message.value_or("");
        }
        return out;
    });
    // Exit code 0 shows the child outlived its thread's fatal error.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["reached_end"], false);
    EXPECT_EQ(run.result["poisoned"], true);
    EXPECT_EQ(run.result["os_name"], "GameReporterQue");
    EXPECT_EQ(run.result["full_name"], "GameReporterQueueProcessingThread");
    EXPECT_EQ(run.result["lock"], "called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
    // The panic report names the thread by its 15-byte OS name.
    EXPECT_NE(run.stderr_text.find("thread 'GameReporterQue' panicked at "), std::string::npos) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("\nsomething broke\n"), std::string::npos) << run.stderr_text;
}

}  // namespace
