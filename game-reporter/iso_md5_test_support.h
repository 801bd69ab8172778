#pragma once
// Shared by the disc-image check tests: in-process logging and on-screen messages to the fake
// host's recorders, files of chosen bytes, and the real tools used as oracles.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "game-reporter/osd_test_support.h"
#include "glisso-hq-api/test_service/recorded_logging.h"
#include "testing/fakehost/child_process.h"

namespace game_reporter::test {

using glisso_hq_api::test::LogWatch;

// Marks where the recorded on-screen messages stand.
class OsdWatch {
public:
    OsdWatch() : start_(fakehost::osd_records().size()) { ensure_osd(); }
    [[nodiscard]] std::vector<fakehost::OsdRecord> records() const {
        auto all = fakehost::osd_records();
        return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
    }

private:
    std::size_t start_;
};

inline std::vector<std::string> lines_starting(const LogWatch& watch, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : watch.lines())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// `size` pseudo-random bytes from `seed`.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        const auto n = std::min<std::uint64_t>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Whether the file system of `folder` has `bytes` free (a sparse full-size image needs little).
inline bool has_free_space(const std::filesystem::path& folder, std::uint64_t bytes) {
    struct statvfs fs {};
    return ::statvfs(folder.c_str(), &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes;
}

// The digest `md5sum` prints for the file.
inline std::string md5sum_of(const std::filesystem::path& path) {
    const auto run = fakehost::run_program({"md5sum", "-b", path.string()}, {}, std::chrono::minutes(5));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return run.stdout_text.substr(0, 32);
}

// Sets the file's modification time exactly.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The compact JSON, gzip'ed by the real `gzip` tool.
inline void write_gzip_file(const std::filesystem::path& path, const std::string& json) {
    const auto run = fakehost::run_program({"gzip", "-6", "-n", "-c"}, json);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << run.stdout_text;
}

// What `gzip -dc` makes of the file ("" and a failure when it is no gzip stream).
inline std::string gunzip_file(const std::filesystem::path& path) {
    const auto run = fakehost::run_program({"gzip", "-dc", path.string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return run.stdout_text;
}

}  // namespace game_reporter::test
