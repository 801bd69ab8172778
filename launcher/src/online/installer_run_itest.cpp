// The update folders that earlier runs leave in the temporary folder, removed at start: only this
// user's own folders by that name in which nothing changed for an hour, never through a link.

#include "launcher/src/online/installer_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"

namespace launcher::online {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::read_file_text;
using common::testing::write_file_text;

class StaleUpdateFolders : public common::testing::TempDir {
protected:
    // Dates `path` (not what a link leads to) `age` back.
    static void age(const fs::path& path, std::chrono::seconds age) {
        const auto then = std::chrono::system_clock::now() - age;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // An update folder as a download leaves it, with a few more kinds inside, all dated `old`.
    void update_folder(const fs::path& folder, std::chrono::seconds old) const {
        fs::create_directories(folder / "nested");
        write_file_text(folder / "installer", std::string(1 << 20, 'i'));
        fs::create_directory_symlink(outside(), folder / "nested" / "out");
        for (const fs::path& p : {folder / "nested" / "out", folder / "nested", folder / "installer", folder}) age(p, old);
    }
    fs::path outside() const { return dir_ / "outside"; }
    fs::path temp() const { return dir_ / "tmp"; }
};

TEST_F(StaleUpdateFolders, OnlyOurOwnFoldersLeftAloneForAnHourGo) {
    fs::create_directories(temp());
    fs::create_directories(outside());
    write_file_text(outside() / "kept", "not ours to remove");
    const auto hours = std::chrono::hours(2);

    update_folder(temp() / "tandro-hq-update-Ab12Cd", hours);   // stopped download, long ago
    update_folder(temp() / "tandro-hq-update-Young1", 0s);      // a download that just began
    update_folder(temp() / "tandro-hq-update-Busy01", hours);   // an old folder whose file still grows
    write_file_text(temp() / "tandro-hq-update-Busy01" / "installer", "more bytes");
    fs::create_directory_symlink(outside(), temp() / "tandro-hq-update-Link01");  // a link by that name
    age(temp() / "tandro-hq-update-Link01", hours);
    write_file_text(temp() / "tandro-hq-update-File01", "a file by that name");
    age(temp() / "tandro-hq-update-File01", hours);
    for (const char* other : {"tandro-hq-updater-Ab12Cd", "tandro-hq-update-Ab12Cde", "tandro-hq-update-Ab.2Cd", "other"})
        update_folder(temp() / other, hours);
    const bool root = ::geteuid() == 0;
    if (root) {  // another user's folder by that name (only root can make one here)
        update_folder(temp() / "tandro-hq-update-Other1", hours);
        ASSERT_EQ(::lchown((temp() / "tandro-hq-update-Other1").c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(remove_stale_update_folders(temp(), std::chrono::system_clock::now()), 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"other", "tandro-hq-update-Ab.2Cd", "tandro-hq-update-Ab12Cde",
                                         "tandro-hq-update-Busy01", "tandro-hq-update-File01", "tandro-hq-update-Link01",
                                         "tandro-hq-update-Young1", "tandro-hq-updater-Ab12Cd"};
    if (root) expected.push_back("tandro-hq-update-Other1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_file_text(outside() / "kept"), "not ours to remove");
    EXPECT_TRUE(fs::is_symlink(temp() / "tandro-hq-update-Link01"));

    // The two kept for their age go once they have been left alone for the hour.
    EXPECT_EQ(remove_stale_update_folders(temp(), std::chrono::system_clock::now() + hours), 2u);
    EXPECT_FALSE(fs::exists(temp() / "tandro-hq-update-Young1"));
    EXPECT_FALSE(fs::exists(temp() / "tandro-hq-update-Busy01"));
    EXPECT_EQ(read_file_text(outside() / "kept"), "not ours to remove");
}

// A folder the download made (the real prefix, the real mkdtemp) is recognised as one.
TEST_F(StaleUpdateFolders, TheFoldersADownloadMakesAreRecognised) {
    fs::create_directories(temp());
    ::setenv("TMPDIR", temp().c_str(), 1);
    auto made = create_private_installer();
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(made) << made.error().text();
    made->fd.reset();
    EXPECT_EQ(made->folder.parent_path(), temp());
    EXPECT_EQ(remove_stale_update_folders(temp(), std::chrono::system_clock::now()), 0u);
    EXPECT_EQ(remove_stale_update_folders(temp(), std::chrono::system_clock::now() + stale_update_age + 1s), 1u);
    EXPECT_FALSE(fs::exists(made->folder));
}

}  // namespace
}  // namespace launcher::online
