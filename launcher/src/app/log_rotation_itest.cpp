// The log's rotation on a disk too small for the tail of an over-long log (a small tmpfs): the
// run goes on writing the log that is there, the older copies stay where they were, and no
// partial copy is left.

#include <fstream>

#include <gtest/gtest.h>

#include "launcher/src/app/log.h"
#include "launcher/src/install/tmpfs_disk.h"

namespace launcher::log_rotation {
namespace {

namespace fs = std::filesystem;
using installer::testing::read_file;
using installer::testing::TempDir;
using installer::testing::TmpfsDisk;
using installer::testing::write_file;

// A log of `size` bytes of 'o' ending in a line that says it is the last run's.
void write_long_log(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'o');
    const std::string last = "\nthe last run's last line\n";
    for (std::uint64_t done = 0; done + last.size() < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - last.size() - done)));
    out << last;
}

TEST(LogRotation, ADiskWithoutRoomForTheTailKeepsTheLogWritingAndTheCopiesInPlace) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    // Room for the 21 MiB log and its older copies, not for a 20 MiB tail beside them.
    TmpfsDisk disk(logs, "size=30m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const fs::path log = logs / "launcher.log";
    write_long_log(log, 21u << 20);
    for (int n = 1; n <= 3; ++n) write_file(numbered_log_path(log, n), "copy " + std::to_string(n) + "\n");

    ASSERT_TRUE(install_log(logs)) << "the run was left without a log";
    log_info("this run's first line");
    reset_log_for_testing();

    const std::string text = read_file(log);
    const std::string line = "INFO this run's first line\n";
    const std::string last = "the last run's last line\n";
    ASSERT_EQ(text.size(), (21u << 20) + 21 + line.size()) << "the last run's log is kept, this run's line after it";
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    EXPECT_EQ(text.substr(text.size() - line.size() - 21 - last.size(), last.size()), last);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(read_file(numbered_log_path(log, n)), "copy " + std::to_string(n) + "\n") << n;
    EXPECT_FALSE(fs::exists(numbered_log_path(log, 4))) << "a copy was pushed down";
    for (const auto& entry : fs::directory_iterator(logs))
        EXPECT_TRUE(entry.path() == log || entry.path().filename().string().starts_with("launcher.") &&
                                               entry.path().extension() == ".log")
            << entry.path() << " was left behind";
}

TEST(LogRotation, WithRoomTheTailBecomesCopyOneAndNothingElseIsLeft) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    TmpfsDisk disk(logs, "size=60m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const fs::path log = logs / "launcher.log";
    write_long_log(log, 21u << 20);
    write_file(numbered_log_path(log, 1), "copy 1\n");
    // A tail that a rotation stopped by a kill left half-made.
    write_file(fs::path(numbered_log_path(log, 1).string() + ".tmp"), "half");

    ASSERT_TRUE(rotate_log(log));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(numbered_log_path(log, 1)), 20u << 20);
    EXPECT_TRUE(read_file(numbered_log_path(log, 1)).ends_with("the last run's last line\n"));
    EXPECT_EQ(read_file(numbered_log_path(log, 2)), "copy 1\n");
    EXPECT_FALSE(fs::exists(fs::path(numbered_log_path(log, 1).string() + ".tmp")));
}

}  // namespace
}  // namespace launcher::log_rotation
