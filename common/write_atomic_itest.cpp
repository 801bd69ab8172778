// Two processes replacing one file at once while a third reads it: every save succeeds and the
// reader only ever sees one writer's whole content.

#include "common/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/testing/files.h"

namespace common {
namespace {

namespace fs = std::filesystem;

pid_t start_saver(const fs::path& target, const std::string& content, int saves) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    int failed = 0;
    for (int i = 0; i < saves; ++i) {
        auto saved = write_atomic(target, content);
        if (!saved && failed++ == 0) std::fprintf(stderr, "save %d failed: %s\n", i, saved.error().text().c_str());
    }
    ::_exit(std::min(failed, 100));
}

TEST(WriteAtomicAcrossProcesses, TwoSaversAndAReaderNeverMeetAHalfWrittenFile) {
    // tmpfs when there is one: without a disk's fsync each save is short and the two savers
    // meet in every phase of one another's save.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("write-atomic-processes-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "launcher.json";

    const std::string first = "{\n  \"isoPath\": \"/games/" + std::string(5000, 'a') + ".iso\"\n}";
    const std::string second = "{\n  \"language\": \"ja\"\n}";
    ASSERT_TRUE(write_atomic(target, second));

    constexpr int kSaves = 1000;
    const pid_t savers[] = {start_saver(target, first, kSaves), start_saver(target, second, kSaves)};
    ASSERT_GT(savers[0], 0);
    ASSERT_GT(savers[1], 0);

    int reads = 0;
    int invalid = 0;
    std::string example;
    int finished = 0;
    int statuses[2] = {-1, -1};
    while (finished < 2) {
        auto now = read_file(target);
        ++reads;
        if (!now || (*now != first && *now != second)) {
            if (invalid++ == 0) example = now ? now->substr(0, 60) : now.error().text();
        }
        for (int i = 0; i < 2; ++i) {
            if (statuses[i] != -1) continue;
            int status = 0;
            if (::waitpid(savers[i], &status, WNOHANG) == savers[i]) {
                statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                ++finished;
            }
        }
    }
    EXPECT_EQ(statuses[0], 0) << "saves of the first process failed (see its stderr)";
    EXPECT_EQ(statuses[1], 0) << "saves of the second process failed (see its stderr)";
    EXPECT_EQ(invalid, 0) << "of " << reads << " reads; the first: " << example;
    EXPECT_FALSE(fs::exists(dir / "launcher.json.tmp"));
    fs::remove_all(dir);
}

// Runs `write` on a thread of its own. A write that does not return within a bound far above
// any slow case is a failure; `unblock` then frees it so the test can end.
Result<void> bounded(const std::function<Result<void>()>& write, const std::function<void()>& unblock) {
    std::promise<Result<void>> done;
    auto result = done.get_future();
    std::thread writer([&] { done.set_value(write()); });
    const bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) unblock();
    writer.join();
    EXPECT_TRUE(returned) << "the write blocked";
    return result.get();
}

class WriteAtomicTemporary : public testing::TempDir {};

// Whatever lies at "<name>.tmp" that is not a file of its own is refused, without blocking and
// without writing through it: a FIFO (with no reader, and with one), a hard link to another file.
TEST_F(WriteAtomicTemporary, AnythingButAFileOfItsOwnIsRefused) {
    const fs::path target = dir_ / "launcher.json";
    const std::string temporary = target.native() + ".tmp";
    const fs::path other = dir_ / "other.txt";
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string error;
    };
    const std::string not_regular = temporary + " is not a regular file; not written";
    int reader = -1;
    const Case cases[] = {
        {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0); }, not_regular},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0);
             reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         not_regular},
        {"hard link to another file",
         [&] {
             testing::write_file_text(other, "another file's bytes");
             ASSERT_EQ(::link(other.c_str(), temporary.c_str()), 0);
         },
         temporary + " is also another file's name; not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(write_atomic(target, "before"));
        c.plant();
        auto written = bounded([&] { return write_atomic(target, "after"); },
                               [&] {
                                   // Frees a writer blocked in the open of the FIFO.
                                   int r = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                   if (r >= 0) ::close(r);
                               });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), c.error);
        EXPECT_EQ(testing::read_file_text(target), "before");
        if (fs::exists(other)) EXPECT_EQ(testing::read_file_text(other), "another file's bytes");
        if (reader >= 0) ::close(std::exchange(reader, -1));
        fs::remove(temporary);
        fs::remove(other);
        // With the name free again, saving works.
        ASSERT_TRUE(write_atomic(target, "after"));
        EXPECT_EQ(testing::read_file_text(target), "after");
    }
}

// A writer that stops while it holds the lock (a stopped process) makes the others give up after
// the bound, saying so; once it is gone, saving works again.
TEST_F(WriteAtomicTemporary, AStoppedWriterHoldsOthersOnlyForTheBound) {
    const fs::path target = dir_ / "launcher.json";
    const std::string temporary = target.native() + ".tmp";
    ASSERT_TRUE(write_atomic(target, "before"));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    const auto start = std::chrono::steady_clock::now();
    auto written = bounded([&] { return write_atomic(target, "after", FileMode::Normal, std::chrono::milliseconds(300)); },
                           [&] { ::kill(holder, SIGKILL); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "gave up after 300 ms waiting for another writer of " + target.native() +
                                          "; not written");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(testing::read_file_text(target), "before");

    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(write_atomic(target, "after", FileMode::Normal, std::chrono::milliseconds(300)));
    EXPECT_EQ(testing::read_file_text(target), "after");
}

}  // namespace
}  // namespace common
