// Two processes replacing one file at once while a third reads it: every save succeeds and the
// reader only ever sees one writer's whole content.

#include "common/write_atomic.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"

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

}  // namespace
}  // namespace common
