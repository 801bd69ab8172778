#include "common/write_atomic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"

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
        bool temporary_left;
    } cases[] = {
        {"target is a folder", dir_ / "is-a-folder", "Is a directory (os error 21)", true},
        {"parent is a file", dir_ / "plain-file" / "x.json", "Not a directory (os error 20)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = write_atomic(c.target, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), c.error);
        EXPECT_EQ(fs::exists(c.target.native() + ".tmp"), c.temporary_left);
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
