// Two processes replacing one file at once while a third reads it: every save succeeds and the
// reader only ever sees one writer's whole content.

#include "common/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Whatever stands at "<name>.tmp" gives way, so that no leftover there makes every later save fail,
// and is never written through: a FIFO's reader gets nothing, a link's target (a file, a folder,
// a name not yet there) stays as it was, a second name's other file keeps its bytes, a folder
// goes with its content but not with what a link in it points to.
TEST_F(WriteAtomicTemporary, WhateverStandsAtTheNameGivesWayAndIsNeverWrittenThrough) {
    const fs::path target = dir_ / "launcher.json";
    const std::string temporary = target.native() + ".tmp";
    const fs::path outside = dir_ / "outside";
    const fs::path secret = outside / "secret.txt";
    int reader = -1;
    struct Case {
        std::string label;
        std::function<void()> plant;
    };
    const auto symlink_to = [&](const fs::path& to) { return [&, to] { fs::create_symlink(to, temporary); }; };
    const Case cases[] = {
        {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0); }},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0);
             reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         }},
        {"hard link to another file", [&] { ASSERT_EQ(::link(secret.c_str(), temporary.c_str()), 0); }},
        {"link to a file", symlink_to(secret)},
        {"link to a folder", symlink_to(outside)},
        {"link to a name not yet there", symlink_to(outside / "new.json")},
        {"socket",
         [&] {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             temporary.copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(s);
         }},
        {"empty folder", [&] { fs::create_directory(temporary); }},
        {"folder with content and a link out",
         [&] {
             fs::create_directories(fs::path(temporary) / "a" / "b");
             testing::write_file_text(fs::path(temporary) / "a" / "b" / "file", "x");
             fs::create_directory_symlink(outside, fs::path(temporary) / "a" / "out");
             ASSERT_EQ(::mkfifo((fs::path(temporary) / "fifo").c_str(), 0644), 0);
         }},
        {"temporary of a writer that stopped, unreadable",
         [&] {
             testing::write_file_text(temporary, "half a sa");
             ::chmod(temporary.c_str(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(outside);
        fs::create_directories(outside);
        testing::write_file_text(secret, "another file's bytes");
        ::chmod(secret.c_str(), 0600);
        ASSERT_TRUE(write_atomic(target, "before"));
        c.plant();
        auto written = bounded([&] { return write_atomic(target, "after"); },
                               [&] {
                                   // Frees a writer blocked in the open of the FIFO.
                                   int r = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                   if (r >= 0) ::close(r);
                               });
        EXPECT_TRUE(written) << written.error().text();
        EXPECT_EQ(testing::read_file_text(target), written ? "after" : "before");
        struct stat left {};
        EXPECT_NE(::lstat(temporary.c_str(), &left), 0) << "nothing stays at the temporary's name";
        // Nothing went through: the outside folder holds its one file, with its bytes and mode.
        std::vector<fs::path> in_outside;
        for (const auto& entry : fs::directory_iterator(outside)) in_outside.push_back(entry.path());
        EXPECT_EQ(in_outside, std::vector<fs::path>{secret});
        EXPECT_EQ(testing::read_file_text(secret), "another file's bytes");
        struct stat st {};
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO's reader got bytes";
            ::close(std::exchange(reader, -1));
        }
        ::chmod(temporary.c_str(), 0700);
        fs::remove_all(temporary);  // (links not followed) after a failure, for the next case
    }
}

// A folder at the temporary's name that cannot be removed (a mount point, a folder of another
// user): the save fails, saying what is in the way, and the target keeps its content.
TEST_F(WriteAtomicTemporary, AFolderThatCannotBeRemovedFailsTheSaveWithItsCause) {
    const fs::path target = dir_ / "launcher.json";
    const fs::path temporary = target.native() + ".tmp";
    ASSERT_TRUE(write_atomic(target, "before"));
    fs::create_directories(temporary / "inner");
    // A folder whose entries cannot go: write-protected for a user, immutable for root (whom a
    // mode does not stop).
    const bool root = ::geteuid() == 0;
    const std::string inner = (temporary / "inner").native();
    if (root ? std::system(("chattr +i " + inner + " 2>/dev/null").c_str()) != 0 : ::chmod(temporary.c_str(), 0500) != 0)
        GTEST_SKIP() << "this file system cannot protect a folder";
    auto written = write_atomic(target, "after");
    if (root) (void)std::system(("chattr -i " + inner).c_str());
    ::chmod(temporary.c_str(), 0700);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text().starts_with(temporary.native() + " is in the way and cannot be removed: "))
        << written.error().text();
    EXPECT_EQ(testing::read_file_text(target), "before");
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
    // Whatever the test's outcome, the stopped holder must not outlive it (it would hold the
    // test's output open for ever).
    struct Reaper {
        pid_t pid;
        explicit Reaper(pid_t p) : pid(p) {}
        Reaper(const Reaper&) = delete;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    std::optional<Reaper> reaper;
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    reaper.emplace(holder);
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

    reaper.reset();
    ASSERT_TRUE(write_atomic(target, "after", FileMode::Normal, std::chrono::milliseconds(300)));
    EXPECT_EQ(testing::read_file_text(target), "after");
}

}  // namespace
}  // namespace common

namespace common {
namespace {

// Past the file-size limit, with SIGXFSZ ignored as the launcher has it, a save fails with EFBIG:
// the file keeps its old content whole and no temporary is left beside it. In a process of its
// own, whose limit and signal the test may change.
TEST(WriteAtomicFileSize, ASavePastTheLimitFailsAndLeavesTheFileAsItWas) {
    const fs::path dir = fs::temp_directory_path() / ("write-atomic-fsize-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "launcher.json";
    ASSERT_TRUE(write_atomic(target, "{\"language\":\"ja\"}"));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t saver = ::fork();
    if (saver == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const auto saved = write_atomic(target, std::string(10000, 'x'));
        const std::string said = saved ? "saved" : saved.error().text() + " " + std::to_string(saved.error().os_code());
        (void)!::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said(256, '\0');
    said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(report[0], said.data(), said.size()))));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(said, "File too large (os error 27) 27");
    EXPECT_EQ(testing::read_file_text(target), "{\"language\":\"ja\"}");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
    fs::remove_all(dir);
}

}  // namespace
}  // namespace common
