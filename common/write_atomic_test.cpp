#include "common/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"

// The order of the durability calls is traced by defining fsync and rename in this test program:
// the library's calls bind to these at link time, and they pass every call on to the kernel.
namespace {
std::atomic<bool> tracing{false};
std::mutex trace_lock;
std::vector<std::string> trace;
// When set, an fsync of a file whose name ends in ".tmp" fails with this errno, as a disk that
// fills or fails under the write does.
std::atomic<int> fail_temporary_fsync{0};

std::string fd_path(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

void note(std::string event) {
    if (!tracing) return;
    std::lock_guard lock(trace_lock);
    trace.push_back(std::move(event));
}
}  // namespace

extern "C" int fsync(int fd) {
    const std::string path = fd_path(fd);
    note("fsync " + path);
    if (const int code = fail_temporary_fsync.load(); code != 0 && path.ends_with(".tmp")) {
        errno = code;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
    note(std::string("rename ") + from + " -> " + to);
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace common {
namespace {

namespace fs = std::filesystem;

using testing::read_file_text;

class WriteAtomic : public testing::TempDir {
protected:
    static mode_t mode_of(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(WriteAtomic, ReplacesTheWholeFileAndLeavesNoTemporary) {
    const fs::path target = dir_ / "a" / "b" / "launcher.json";  // parents are created
    ASSERT_TRUE(write_atomic(target, "first version, rather long"));
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(read_file_text(target), "second");
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "launcher.json.tmp"));
    EXPECT_EQ(mode_of(target), 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

// A crash right after the rename must find the new content on disk (the file is synced before it
// gets the target's name) and the new name itself (the folder is synced after the rename).
TEST_F(WriteAtomic, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    const fs::path folder = fs::canonical(dir_);
    const fs::path target = folder / "Dolphin.ini";
    for (int round = 0; round < 2; ++round) {  // a new target, then a replaced one
        {
            std::lock_guard lock(trace_lock);
            trace.clear();
        }
        tracing = true;
        ASSERT_TRUE(write_atomic(target, "[Core]\n"));
        tracing = false;
        const std::vector<std::string> expected = {
            "fsync " + target.native() + ".tmp",
            "rename " + target.native() + ".tmp -> " + target.native(),
            "fsync " + folder.native(),
        };
        EXPECT_EQ(trace, expected);
    }
}

TEST_F(WriteAtomic, CredentialFilesAreOwnerOnlyEvenOverAStaleTemporary) {
    const fs::path target = dir_ / "user.json";
    {
        std::ofstream stale(dir_ / "user.json.tmp");
        stale << "left by a crash";
    }
    ::chmod((dir_ / "user.json.tmp").c_str(), 0666);
    ASSERT_TRUE(write_atomic(target, R"({"playKey":"secret"})", FileMode::Credential));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file_text(target), R"({"playKey":"secret"})");
}

TEST_F(WriteAtomic, FailuresLeaveTheTargetAsItWas) {
    fs::create_directories(dir_ / "is-a-folder");
    {
        std::ofstream file(dir_ / "plain-file");
        file << "x";
    }
    const struct {
        const char* name;
        fs::path target;
        std::string error;
        int fsync_errno;  // 0: fsync works
    } cases[] = {
        {"target is a folder", dir_ / "is-a-folder", "Is a directory (os error 21)", 0},
        {"parent is a file", dir_ / "plain-file" / "x.json", "Not a directory (os error 20)", 0},
        {"disk full", dir_ / "plain-file", "No space left on device (os error 28)", ENOSPC},
        {"disk fails", dir_ / "plain-file", "Input/output error (os error 5)", EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fail_temporary_fsync = c.fsync_errno;
        auto written = write_atomic(c.target, "new");
        fail_temporary_fsync = 0;
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), c.error);
        EXPECT_FALSE(fs::exists(c.target.native() + ".tmp")) << "a failed write leaves no temporary behind";
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "is-a-folder"));
    EXPECT_EQ(read_file_text(dir_ / "plain-file"), "x");
}

// Without one lock per target, a writer can rename away the temporary file another writer is
// still filling, and the other's rename then fails or installs a torn file.
TEST_F(WriteAtomic, ConcurrentWritersOfOneTargetNeverCollide) {
    const fs::path target = dir_ / "shared.ini";
    std::set<std::string> contents;
    for (char c = 'a'; c < 'a' + 8; ++c) contents.insert(std::string(65536, c));
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const std::string& content : contents) {
        writers.emplace_back([&, content] {
            for (int i = 0; i < 10; ++i)
                if (!write_atomic(target, content)) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(contents.contains(read_file_text(target)));
    EXPECT_FALSE(fs::exists(dir_ / "shared.ini.tmp"));
}

}  // namespace
}  // namespace common
