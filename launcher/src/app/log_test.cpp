/*
 * Tests the log through its public calls: utc_timestamp against the C library's gmtime_r,
 * numbered_log_path naming, rotate_log on small and over-long logs, and install_log with log_line,
 * log_info and log_err writing the file that install_log opened. The LogFile tests read
 * launcher.log back and check its line format, the 2 MiB limit and its notice, what happens when
 * installing or rotating fails, planted links and FIFOs, the second on each line, and whole lines
 * from many threads. Every fixture derives from the local TempDir, whose teardown closes the log,
 * so each test starts and ends with no log installed.
 */
#include "launcher/src/app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/files.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// FILETIME at which utc_timestamp reads "1970-01-01 00:00:00Z"; kEpoch + s * 10000000 is the
// FILETIME of Unix second s, the mapping the tests use to compare with gmtime.
constexpr std::uint64_t kEpoch = 116444736000000000ULL;
// Written once when the limit is reached; the tests compare the file's size and end with it, so it
// must match the log's own text byte for byte.
constexpr std::string_view kNotice = "(log full; nothing more is written this run)\n";

using common::testing::read_file_text;
using common::testing::write_file_text;

// Each test leaves the process without a log, as it found it.
class TempDir : public common::testing::TempDir {
protected:
    // Closing the log before the base teardown means the next test starts with no log and no later
    // write can reach this test's folder.
    void TearDown() override {
        reset_log_for_testing();
        common::testing::TempDir::TearDown();
    }
};

// "YYYY-MM-DD HH:MM:SSZ " at the start of `line`, then the rest.
bool has_timestamp(std::string_view line, std::string_view& rest) {
    // 'd' stands for any digit and every other character must match exactly; the 21 characters end
    // in the blank before the level, so rest starts at "INFO" or "ERROR".
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:ddZ ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A continuation line such as "second line" fails here, which
        // LinesHaveTimestampLevelAndMessage expects for a message with a line feed.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    rest = line.substr(shape.size());
    return true;
}

// getline drops each line feed and yields no empty entry after a trailing one, so "a\nb\n" gives
// two lines; line counts below rely on that.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Reference text built with gmtime_r and strftime in the same pattern that utc_timestamp must
// produce.
std::string gmtime_text(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
    return text;
}

TEST(UtcTimestamp, AgreesWithGmtimeOverASweep) {
    // A fixed seed makes any failing second repeat on every run.
    std::mt19937_64 random(7);
    // Edge seconds: the epoch, the end of the first minute and day, leap days in 2000 and 2400,
    // 2100-03-01 after a century year that is not a leap year, and the last second of 9999.
    std::vector<std::int64_t> seconds = {0, 59, 86399, 86400, 951782400 /* 2000-02-29 */, 4107542400 /* 2100-03-01 */,
                                         13574563200 /* 2400-02-29 */, 253402300799 /* 9999-12-31 23:59:59 */};
    // Up to 3e11 seconds reaches about year 11476, so both formatters must also agree past year
    // 9999.
    for (int i = 0; i < 200000; ++i) seconds.push_back(static_cast<std::int64_t>(random() % 300000000000ULL));
    for (std::int64_t s : seconds) {
        // At most 9999999 intervals, one short of a whole second, so a formatter that rounded
        // would show the following second and fail.
        const std::uint64_t sub_second = random() % 10000000;  // fractions are cut off
        ASSERT_EQ(utc_timestamp(kEpoch + static_cast<std::uint64_t>(s) * 10000000 + sub_second), gmtime_text(s)) << s;
    }
}

// Values below kEpoch, including a FILETIME with its top bit set, all give the epoch's text rather
// than a date before 1970.
TEST(UtcTimestamp, KnownVectorsAndTimesBefore1970) {
    const struct {
        std::uint64_t filetime;
        std::string_view text;
    } cases[] = {
        {kEpoch + 1709210096ULL * 10000000, "2024-02-29 12:34:56Z"},
        {kEpoch + 1772355847ULL * 10000000 + 9999999, "2026-03-01 09:04:07Z"},
        {kEpoch, "1970-01-01 00:00:00Z"},
        {kEpoch - 1, "1970-01-01 00:00:00Z"},
        {0, "1970-01-01 00:00:00Z"},
        {0x8000000000000000ULL, "1970-01-01 00:00:00Z"},  // negative as a signed FILETIME
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.filetime), c.text) << c.filetime;
    // The unsigned difference now - kEpoch only yields a sensible second when filetime_now is past
    // kEpoch, so this ties filetime_now to the same base as utc_timestamp.
    const std::uint64_t now = filetime_now();
    EXPECT_EQ(utc_timestamp(now), gmtime_text(static_cast<std::int64_t>((now - kEpoch) / 10000000)));
}

// The number goes before the last extension; a name without one gets it appended, ".log" alone
// counts as having no extension, and a byte that is not valid UTF-8 comes back as EF BF BD.
TEST(NumberedLogPath, KeepsTheFolderAndPutsTheNumberBeforeTheExtension) {
    const struct {
        fs::path path;
        int n;
        fs::path numbered;
    } cases[] = {
        {"/d/logs/launcher.log", 1, "/d/logs/launcher.1.log"},
        {"/d/logs/launcher.log", 5, "/d/logs/launcher.5.log"},
        {"/d/logs/pelko.log", 3, "/d/logs/pelko.3.log"},
        {"a.b.log", 2, "a.b.2.log"},
        {"notes", 3, "notes.3"},
        {"/x/.log", 1, "/x/.log.1"},
        {"/x/bad\xFF.log", 1, "/x/bad\xEF\xBF\xBD.1.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered_log_path(c.path, c.n), c.numbered) << c.path;
}

class Rotation : public TempDir {
protected:
    fs::path log() const { return dir_ / "launcher.log"; }
    // Copy n of the log, named the way rotate_log names it.
    fs::path copy(int n) const { return numbered_log_path(log(), n); }
    // Which file holds which content: "" for absent.
    std::vector<std::string> contents() const {
        // Index 0 is the log and 1 to 5 the copies; an absent file and an empty one both read as
        // "", which is why the tests check the log's absence separately.
        std::vector<std::string> out{fs::exists(log()) ? read_file_text(log()) : ""};
        for (int n = 1; n <= 5; ++n) out.push_back(fs::exists(copy(n)) ? read_file_text(copy(n)) : "");
        return out;
    }
};

TEST_F(Rotation, MovesCopiesUpAndKeepsGaps) {
    const struct {
        const char* name;
        std::vector<std::string> before;  // log, copy 1..5
        std::vector<std::string> after;
    } cases[] = {
        {"no log: nothing moves", {"", "c1", "", "c3", "", ""}, {"", "c1", "", "c3", "", ""}},
        {"gaps move up", {"now", "c1", "", "c3", "", ""}, {"", "now", "c1", "", "c3", ""}},
        {"copy 5 is dropped", {"now", "c1", "c2", "c3", "c4", "c5"}, {"", "now", "c1", "c2", "c3", "c4"}},
        {"empty log still rotates", {"", "", "", "", "", ""}, {"", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only non-empty entries are written, so "" in a case means the file is absent before the
        // rotation.
        if (!c.before[0].empty()) write_file_text(log(), c.before[0]);
        for (int n = 1; n <= 5; ++n)
            if (!c.before[static_cast<std::size_t>(n)].empty()) write_file_text(copy(n), c.before[static_cast<std::size_t>(n)]);
        ASSERT_TRUE(rotate_log(log()));
        EXPECT_EQ(contents(), c.after);
        // After any successful rotation the log's own name is free, even when no copy moved.
        EXPECT_FALSE(fs::exists(log()));
    }
}

TEST_F(Rotation, ALogOver20MiBKeepsOnlyItsTail) {
    // Exactly 20 MiB keeps everything; one byte more must drop exactly the first byte.
    for (const std::uint64_t size : {std::uint64_t{20971520}, std::uint64_t{20971521}}) {
        SCOPED_TRACE(size);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        {
            std::ofstream out(log(), std::ios::binary);
            std::string block(1 << 20, '.');
            for (std::uint64_t done = 0; done < size; done += block.size()) {
                // The byte at offset k is 'a' + k % 26, so the first kept byte tells how many were
                // dropped: for 20971521 bytes one is dropped and kept[0] is 'b'.
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (done + i) % 26);
                out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
            }
        }
        ASSERT_TRUE(rotate_log(log()));
        EXPECT_FALSE(fs::exists(log()));
        ASSERT_EQ(fs::file_size(copy(1)), 20971520u);
        const std::string kept = read_file_text(copy(1));
        const std::uint64_t dropped = size - 20971520;
        EXPECT_EQ(kept[0], static_cast<char>('a' + dropped % 26));
        EXPECT_EQ(kept.back(), static_cast<char>('a' + (size - 1) % 26));
    }
}

TEST_F(Rotation, AnErrorStopsTheRotation) {
    write_file_text(log(), "now");
    write_file_text(copy(1), "c1");
    // A non-empty folder at copy 5 cannot be removed, so the rotation fails before anything moves.
    fs::create_directories(copy(5) / "occupied");  // copy 5 cannot be deleted
    auto rotated = rotate_log(log());
    ASSERT_FALSE(rotated);
    // The error text is the system message followed by its errno, 21 here.
    EXPECT_EQ(rotated.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file_text(log()), "now");
    EXPECT_EQ(read_file_text(copy(1)), "c1");
}

class LogFile : public TempDir {
protected:
    // The log lives in a "logs" subfolder that install_log must create.
    fs::path file() const { return dir_ / "logs" / "launcher.log"; }
};

TEST_F(LogFile, LinesHaveTimestampLevelAndMessage) {
    ASSERT_TRUE(install_log(dir_ / "logs"));
    log_info("logout");
    // The line feed inside the message is written as it is, so the second line carries no
    // timestamp or level.
    log_line(LogLevel::Error, "panicked at x:1:2:\nsecond line");
    // A success passes through log_err without writing a line.
    EXPECT_EQ(log_err("launch", std::expected<void, std::string>{}).has_value(), true);
    const std::expected<int, std::string> failed = std::unexpected(std::string("notInstalled"));
    // log_err hands back the very object it was given, not a copy.
    EXPECT_EQ(&log_err("launch", failed), &failed);
    const std::string text = read_file_text(file());
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = split_lines(text);
    const std::vector<std::pair<bool, std::string>> expected = {
        {true, "INFO logout"}, {true, "ERROR panicked at x:1:2:"}, {false, "second line"}, {true, "ERROR launch: notInstalled"}};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view rest = lines[i];
        EXPECT_EQ(has_timestamp(lines[i], rest), expected[i].first) << lines[i];
        EXPECT_EQ(rest, expected[i].second);
    }
}

TEST_F(LogFile, TheRunStopsWritingAt2MiBWithOneNotice) {
    // 20 for the timestamp, a blank, 4 for "INFO", a blank and the line feed: 20 + 1 + 4 + 1 + 1 =
    // 27.
    constexpr std::size_t kFixed = 27;  // timestamp, blanks, "INFO", line feed
    // The limit is 2097152 bytes: a line that reaches or crosses it is still written whole, then
    // the notice follows once and later lines are dropped; e.g. 2097151 + 500 is written, then the
    // notice, and the 40-byte line is lost, while 1000000 + 1097151 = 2097151 stays below and gets
    // no notice.
    const struct {
        const char* name;
        std::vector<std::size_t> line_lengths;
        std::size_t lines_written;  // the rest are dropped
        bool notice;
    } cases[] = {
        {"2097151 bytes: no notice yet", {2097151}, 1, false},
        {"the next line is written whole, then the notice", {2097151, 500, 40}, 2, true},
        {"a line reaching exactly 2097152", {1000000, 1097152, 40}, 2, true},
        {"one byte short stays open", {1000000, 1097151}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder and a fresh install per case: the count starts again from zero with each
        // installation.
        fs::remove_all(dir_ / "logs");
        ASSERT_TRUE(install_log(dir_ / "logs"));
        std::string expected_tail;
        std::size_t expected_size = 0;
        for (std::size_t i = 0; i < c.line_lengths.size(); ++i) {
            // Subtracting kFixed makes the whole line exactly line_lengths[i] bytes; each line
            // uses its own letter.
            const std::string message(c.line_lengths[i] - kFixed, static_cast<char>('a' + i));
            log_info(message);
            if (i < c.lines_written) expected_size += c.line_lengths[i];
        }
        if (c.notice) expected_size += kNotice.size();
        const std::string text = read_file_text(file());
        ASSERT_EQ(text.size(), expected_size);
        EXPECT_EQ(text.ends_with(kNotice), c.notice);
    }
}

TEST_F(LogFile, WithoutAnInstalledLogNothingIsWritten) {
    // A regular file where the folder should be makes the installation fail; the later log_info
    // must leave that file untouched.
    write_file_text(dir_ / "logs", "a file where the folder should be");
    EXPECT_FALSE(install_log(dir_ / "logs"));
    log_info("goes nowhere");
    EXPECT_EQ(read_file_text(dir_ / "logs"), "a file where the folder should be");

}

// A rotation that fails leaves the last run's log where it was, and this run writes on after it.
TEST_F(LogFile, AFailedRotationKeepsWritingTheLogThatIsThere) {
    // A non-empty folder at copy 5 makes the rotation fail, as in AnErrorStopsTheRotation, so
    // install_log falls back to appending to the old log.
    fs::create_directories(dir_ / "other" / "launcher.5.log" / "occupied");  // rotation fails
    write_file_text(dir_ / "other" / "launcher.log", "old run\n");
    ASSERT_TRUE(install_log(dir_ / "other"));
    log_info("goes on after it");
    reset_log_for_testing();
    const std::string text = read_file_text(dir_ / "other" / "launcher.log");
    EXPECT_TRUE(text.starts_with("old run\n")) << text;
    // The new line follows the old run's text, ending with the timestamp's "Z" and the level.
    EXPECT_TRUE(text.ends_with("Z INFO goes on after it\n")) << text;
}

TEST_F(LogFile, InstallingRotatesTheOldRunAndChildrenDoNotInheritTheFile) {
    fs::create_directories(dir_ / "logs");
    write_file_text(file(), "previous run\n");
    ASSERT_TRUE(install_log(dir_ / "logs"));
    EXPECT_EQ(read_file_text(dir_ / "logs" / "launcher.1.log"), "previous run\n");
    // Right after installing, the new log exists and is empty; the previous run now sits in copy
    // 1.
    EXPECT_EQ(read_file_text(file()), "");
    bool found = false;
    // Each entry under /proc/self/fd is a link to what that descriptor has open, which finds the
    // log's descriptor without knowing its number.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != file()) continue;
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        // FD_CLOEXEC closes the descriptor on exec, so started programs do not get the log.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
}

// What a folder holds, each entry with its kind, mode, size and bytes (links as where they lead).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string& line = out[fs::relative(entry.path(), folder).native()];
        line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
        // Folders and FIFOs are recorded by mode and size only; regular files also by a hash of
        // their bytes.
        if (S_ISLNK(st.st_mode)) line += fs::read_symlink(entry.path()).native();
        else if (S_ISREG(st.st_mode)) line += std::to_string(std::hash<std::string>{}(read_file_text(entry.path())));
    }
    return out;
}

// Nothing planted in the log folder leads the log elsewhere: a link at the log's name or at the
// folder's is replaced by a fresh log of ours (or a folder), and what it led to is neither read,
// copied, written nor moved; a FIFO does not hold the start up; a second name of another file
// is not rotated as a log. The older copies stay as they are, and the run logs as usual.
TEST_F(LogFile, APlantedLinkOrFifoGivesWayToAFreshLogAndIsNeverFollowed) {
    const fs::path logs = dir_ / "logs";
    const fs::path outside = dir_ / "outside";
    const fs::path secret = outside / "secret";  // over 20 MiB: a log of that size keeps its tail
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"link to a large file", [&] { fs::create_symlink(secret, file()); }},
        {"link to a small file", [&] { fs::create_symlink(outside / "small", file()); }},
        {"link to a name not yet there", [&] { fs::create_symlink(outside / "new.log", file()); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0); }},
        {"second name of a large file", [&] { fs::create_hard_link(secret, file()); }},
        {"older copies are links", [&] {
             // The log must rotate into copy 1 while the links at the copies' names are not
             // followed into the small file.
             write_file_text(file(), "previous run\n");
             for (int n = 1; n <= 5; ++n) fs::create_symlink(outside / "small", numbered_log_path(file(), n));
         }},
        {"the folder is a link", [&] {
             fs::remove_all(logs);
             // With the folder a link to outside, a log created through it would land in outside
             // and alter its snapshot.
             fs::create_directory_symlink(outside, logs);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Closes the previous case's log before its folders are removed, and makes install_log
        // start from no log.
        reset_log_for_testing();
        fs::remove_all(logs);
        fs::remove_all(outside);
        fs::create_directories(logs);
        fs::create_directories(outside);
        {
            // 21 MiB plus "end" is over the 20 MiB tail limit, so a rotation that followed a link
            // here would produce a 20 MiB copy of it.
            std::ofstream big(secret, std::ios::binary);
            const std::string block(1 << 20, 's');
            for (int i = 0; i < 21; ++i) big << block;
            big << "end";
        }
        ::chmod(secret.c_str(), 0600);
        write_file_text(outside / "small", "not a log");
        // A log already in outside would be appended to if the folder link were followed.
        write_file_text(outside / "launcher.log", "a log elsewhere");
        c.plant();
        const auto before = snapshot(outside);

        // Bounded: an open of the FIFO for writing would wait for a reader for ever.
        auto installed = std::async(std::launch::async, [&] { return install_log(logs); });
        // Sixty seconds is far more than an installation needs; a timeout means an open is waiting
        // on the FIFO.
        if (installed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "installing the log waited on what stands at its name";
            // Opening a reader lets a writer's open of the FIFO finish, so the test can end;
            // O_NONBLOCK keeps this open itself from waiting.
            const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            installed.wait();
            if (reader >= 0) ::close(reader);
        }
        ASSERT_TRUE(installed.get());
        log_info("this run");
        EXPECT_EQ(snapshot(outside), before) << "something outside was written, moved or created";
        struct stat st {};
        // lstat, so a link left at the log's name or the folder's fails these checks instead of
        // reading through.
        ASSERT_EQ(::lstat(file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(read_file_text(file()).ends_with(" INFO this run\n"));
        ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // No copy holds bytes that were not a log of ours.
        for (int n = 1; n <= 5; ++n) {
            const fs::path copy = numbered_log_path(file(), n);
            // Copies that are absent or not regular files, such as links that stayed, are not
            // read.
            if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::string kept = read_file_text(copy);
            // Only copy 1 may hold bytes, and only the previous run's line; the secret, the small
            // file or the foreign log here would mean a link was followed.
            EXPECT_TRUE(kept == (n == 1 ? "previous run\n" : ""))
                << copy << " holds " << kept.size() << " bytes, mode " << std::oct << (st.st_mode & 07777) << ": "
                << kept.substr(0, 20);
        }
    }
}

TEST_F(LogFile, EachLineCarriesTheSecondItWasWrittenIn) {
    ASSERT_TRUE(install_log(dir_ / "logs"));
    // From shortly before a second ends to shortly after it: the lines on both sides. On a busy
    // machine the wake-up can come after the second has already changed; then the end of a later
    // second is tried, until lines were certainly written in two different seconds.
    std::vector<std::pair<std::string, std::string>> brackets;
    std::set<std::string> certain;  // seconds of lines whose clock read the same before and after
    // Up to 30 windows, stopping once lines in two different seconds are certain.
    for (int window = 0; window < 30 && certain.size() < 2; ++window) {
        const std::uint64_t now = filetime_now();
        // now % 10000000 is the part of the current second already gone; e.g. 0.3 s in leaves
        // 7000000 intervals, 700000 µs, and 15 ms less wakes the loop at 0.985 s.
        std::this_thread::sleep_for(std::chrono::microseconds((10000000 - now % 10000000) / 10) - std::chrono::milliseconds(15));
        const std::size_t first = brackets.size();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);  // a busy machine
        int after_change = 0;
        // Ten lines after the second changed, or three seconds, end the window.
        while (after_change < 10 && std::chrono::steady_clock::now() < limit) {
            const std::string before = utc_timestamp(filetime_now());
            log_info("tick");
            // The clock read before and after the write brackets the line, so its stamp must equal
            // one of the two readings.
            brackets.emplace_back(before, utc_timestamp(filetime_now()));
            if (brackets.back().first != brackets[first].first) ++after_change;
            if (brackets.back().first == brackets.back().second) certain.insert(before);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    const auto lines = split_lines(read_file_text(file()));
    ASSERT_EQ(lines.size(), brackets.size());
    std::set<std::string> seconds;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string stamp = lines[i].substr(0, 20);
        // The first 20 characters are the stamp, without the blank after it.
        EXPECT_TRUE(stamp == brackets[i].first || stamp == brackets[i].second) << i << ": " << lines[i];
        seconds.insert(stamp);
    }
    EXPECT_GE(seconds.size(), 2u);  // the second did change while the lines were written
}

TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
    ASSERT_TRUE(install_log(dir_ / "logs"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Line i carries (i % 97) * 13 letters x, so lines range in length; all 2400 lines
            // come to about 1.56 MB, below the limit, so none is dropped.
            for (int i = 0; i < 300; ++i) log_info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97) * 13, 'x'));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> next(8, 0);
    const auto lines = split_lines(read_file_text(file()));
    for (const std::string& line : lines) {
        std::string_view rest;
        ASSERT_TRUE(has_timestamp(line, rest)) << line.substr(0, 80);
        int t = -1;
        int i = -1;
        int consumed = 0;
        ASSERT_EQ(std::sscanf(std::string(rest).c_str(), "INFO thread %d line %d %n", &t, &i, &consumed), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 8);
        // Calls from one thread run in order, so its line numbers must appear as 0, 1, 2 and so
        // on.
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
        // The whole run of x must follow the numbers, which fails if another thread's bytes landed
        // inside the line.
        EXPECT_EQ(rest.substr(static_cast<std::size_t>(consumed)), std::string(static_cast<std::size_t>(i % 97) * 13, 'x'));
    }
    EXPECT_EQ(lines.size(), 8u * 300);
}

TEST_F(LogFile, EachCallReturnsOnceItsLineIsInTheFile) {
    ASSERT_TRUE(install_log(dir_ / "logs"));
    // More threads than cores: a thread writing others' lines is often preempted in the middle.
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            // Each thread reads through its own descriptor.
            const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
            std::string text(1 << 16, '\0');
            for (int i = 0; i < 40; ++i) {
                const std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i) + ";";
                log_info(message);
                // All 1280 lines are at most 45 bytes each, 57600 in all, so reading 64 KiB from
                // the start sees the whole file.
                const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
                if (n < 0 || std::string_view(text.data(), static_cast<std::size_t>(n)).find(message) == std::string_view::npos)
                    ++missing;
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(missing.load(), 0);
}

TEST_F(LogFile, ManyThreadsPastTheLimitLeaveWholeLinesAndOneNoticeAtTheEnd) {
    ASSERT_TRUE(install_log(dir_ / "logs"));
    constexpr std::size_t kLine = 1000;  // with the timestamp, "INFO" and the line feed
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // 8 threads of 400 lines of 1000 bytes each make 3.2 MB, well past the 2097152-byte
            // limit.
            for (int i = 0; i < 400; ++i) log_info(std::string(kLine - 27, static_cast<char>('a' + t)));
        });
    }
    for (auto& t : threads) t.join();
    const std::string text = read_file_text(file());
    ASSERT_TRUE(text.ends_with(kNotice));
    const std::string lines = text.substr(0, text.size() - kNotice.size());
    // Every line that got in is whole; the one that reached 2 MiB is the last before the notice.
    EXPECT_EQ(lines.size() % kLine, 0u);
    // The line that reaches the limit is written whole: 2098 lines of 1000 bytes are needed to
    // reach 2097152, so 2098000 bytes come before the notice.
    EXPECT_EQ(lines.size(), (2097152 + kLine - 1) / kLine * kLine);
    EXPECT_EQ(text.find("(log full"), lines.size());
    for (const std::string& line : split_lines(lines)) {
        std::string_view rest;
        ASSERT_TRUE(has_timestamp(line, rest)) << line.substr(0, 40);
        // Removing the 21-character timestamp prefix and the line feed leaves 978 bytes: "INFO "
        // and 973 letters.
        ASSERT_EQ(rest.size(), kLine - 22);
        // From index 5 on every byte equals the first letter, so each line comes from one thread
        // only.
        EXPECT_EQ(rest.find_first_not_of(rest[5], 5), std::string_view::npos);
    }
}

}  // namespace
}  // namespace launcher
