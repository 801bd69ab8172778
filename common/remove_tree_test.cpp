#include "common/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/testing/files.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class RemoveEntry : public testing::TempDir {
protected:
    Result<void> remove(const std::string& name) const {
        auto dir = Fd::open(dir_, O_RDONLY | O_DIRECTORY);
        if (!dir) return std::unexpected(dir.error());
        return remove_entry_at(dir->get(), name);
    }
};

// Each kind goes by its name alone: the folder and the file a link leads to, and the file a
// second name shares, keep everything.
TEST_F(RemoveEntry, RemovesEachKindWithoutFollowingALink) {
    const fs::path outside = dir_ / "outside";
    const fs::path entry = dir_ / "entry";
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"file", [&] { testing::write_file_text(entry, "x"); }},
        {"second name of a file", [&] { fs::create_hard_link(outside / "file", entry); }},
        {"link to a file", [&] { fs::create_symlink(outside / "file", entry); }},
        {"link to a folder", [&] { fs::create_directory_symlink(outside, entry); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
        {"folder tree with links out",
         [&] {
             fs::create_directories(entry / "a" / "b" / "c");
             testing::write_file_text(entry / "a" / "b" / "c" / "file", "x");
             fs::create_directory_symlink(outside, entry / "a" / "out");
             fs::create_symlink(outside / "file", entry / "a" / "b" / "file-out");
             ASSERT_EQ(::mkfifo((entry / "fifo").c_str(), 0600), 0);
         }},
        {"folder that nobody may write to", [&] {
             fs::create_directories(entry / "inner");
             ::chmod((entry / "inner").c_str(), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(outside / "sub");
        testing::write_file_text(outside / "file", "kept");
        c.plant();
        auto removed = remove("entry");
        // Root may empty a folder without permissions; a user may not, and is told so.
        if (::geteuid() != 0 && std::string_view(c.label) == "folder that nobody may write to") {
            ASSERT_FALSE(removed);
            ::chmod((entry / "inner").c_str(), 0700);
            ASSERT_TRUE(remove("entry"));
        } else {
            ASSERT_TRUE(removed) << removed.error().text();
        }
        struct stat st {};
        EXPECT_NE(::lstat(entry.c_str(), &st), 0);
        EXPECT_EQ(testing::read_file_text(outside / "file"), "kept");
        EXPECT_TRUE(fs::is_directory(outside / "sub"));
    }
    const auto missing = remove("entry");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

// Nesting deeper than a path may be long, or than the call stack would allow with one frame per
// level, is removed all the same.
TEST_F(RemoveEntry, RemovesATreeDeeperThanAPathCanName) {
    {
        Fd level = *Fd::open(dir_, O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::mkdirat(level.get(), "deep", 0700), 0);
        level = *Fd::open(dir_ / "deep", O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(::mkdirat(level.get(), "nested-folder-name", 0700), 0);
            const int next = ::openat(level.get(), "nested-folder-name", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            level = Fd(next);
        }
    }
    ASSERT_TRUE(remove("deep"));
    EXPECT_FALSE(fs::exists(dir_ / "deep"));
}

}  // namespace
}  // namespace common
