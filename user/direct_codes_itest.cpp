// The connect-code lists on real files: loading both forms, the newest-first order, updates
// rewriting the file, and what a broken or unwritable file does.

#include "user/direct_codes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"

namespace user {
namespace {

using glisso_hq_api::test::LogWatch;
using test::lines_starting;
using test::read_text;
using test::write_text;

// Each test gets a fresh temporary folder, in which the list file starts out absent.
class DirectCodesTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string file() const { return dir_.path() + "/direct-codes.json"; }
    fakehost::TempDir dir_;
};

// Reads the list back one index at a time; the first get sorts it newest first.
std::vector<std::string> in_order(const DirectCodeList& list) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < list.len(); ++i) out.push_back(list.get(i));
    return out;
}

TEST_F(DirectCodesTest, BothFormsLoadAndAreWrittenBackAsSecondsWithCamelCaseKeys) {
    // One entry in snake_case with a text time, one in camelCase with Unix seconds and its keys in
    // the other order.
    write_text(file(), R"([{"connect_code":"OLD#1","last_played":"20230405T120000"},)"
                       R"({"lastPlayed":1690000000,"connectCode":"MID#2"}])");
    const LogWatch log;
    const auto list = DirectCodeList::load(file());
    EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Attempting to load direct codes path=").size(), 1U);
    EXPECT_TRUE(lines_starting(log, "ERROR").empty());
    // MID#2 at 1690000000 is newer than OLD#1, whose text time is 1680696000.
    EXPECT_EQ(in_order(list), (std::vector<std::string>{"MID#2", "OLD#1"}));

    // The 5 ns are dropped on writing; the file keeps the order get left, with the new code
    // appended.
    list.add_or_update_at("NEW#3", Timestamp{1700000000, 5});
    EXPECT_EQ(read_text(file()), R"([{"connectCode":"MID#2","lastPlayed":1690000000},)"
                                 R"({"connectCode":"OLD#1","lastPlayed":1680696000},)"
                                 R"({"connectCode":"NEW#3","lastPlayed":1700000000}])")
        << "the sort of get() is kept; a new code is appended";
}

TEST_F(DirectCodesTest, NewestFirstStableForEqualTimesCaseSensitiveAndOutOfRange) {
    // No file yet: the list is empty, and the first update creates the file.
    const auto list = DirectCodeList::load(file());  // no file yet: empty
    EXPECT_EQ(list.len(), 0U);
    {
        const LogWatch log;
        EXPECT_EQ(list.get(0), "1");
        EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Potential out of bounds name entry index index=0").size(), 1U);
    }
    list.add_or_update_at("AAA#1", Timestamp{100, 0});
    list.add_or_update_at("BBB#2", Timestamp{200, 0});
    list.add_or_update_at("CCC#3", Timestamp{200, 0});
    // Differs from CCC#3 only in letter case, so it is a separate code.
    list.add_or_update_at("ccc#3", Timestamp{200, 0});
    list.add_or_update_at("DDD#4", Timestamp{200, 0});
    // AAA#1 is restamped at 300 and moves to the front; the four codes tied at 200 keep the order
    // in which they were added.
    list.add_or_update_at("AAA#1", Timestamp{300, 0});
    const std::vector<std::string> expected{"AAA#1", "BBB#2", "CCC#3", "ccc#3", "DDD#4"};
    // Repeated read-backs give the same order, since a stable sort of a sorted list changes
    // nothing.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(in_order(list), expected) << "round " << round;
    EXPECT_EQ(list.get(5), "1");
    // The largest index also falls back to "1".
    EXPECT_EQ(list.get(~std::uint64_t{0}), "1");

    // A fresh load of the file written by the last update sorts into the same order.
    const auto again = DirectCodeList::load(file());
    EXPECT_EQ(in_order(again), expected) << "the file holds the list as it stood";
}

TEST_F(DirectCodesTest, AddingACodeStampsItWithTheCurrentTime) {
    const auto list = DirectCodeList::load(file());
    const auto before = Timestamp::now();
    const LogWatch log;
    list.add_or_update("ABC#1");
    list.add_or_update("XYZ#9");
    list.add_or_update("ABC#1");
    // Each add_or_update logs a WARN line naming the code, so ABC#1 appears twice.
    EXPECT_EQ(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=Attempting to add or update direct code code=\"ABC#1\"").size(), 2U);
    const auto codes = list.snapshot();
    ASSERT_EQ(codes.size(), 2U);
    // snapshot is unsorted here because no get ran after the updates, so ABC#1 is still first by
    // insertion.
    EXPECT_GE(codes[0].last_played, before);
    EXPECT_GE(codes[0].last_played, codes[1].last_played);
    EXPECT_EQ(in_order(list), (std::vector<std::string>{"ABC#1", "XYZ#9"}));
}

TEST_F(DirectCodesTest, BrokenFilesGiveAnEmptyListAndAreReplacedAtTheNextUpdate) {
    // A float timestamp, a cut-off text and 300 levels of nesting, each of which must fail to
    // parse.
    for (const std::string& text : {std::string(R"([{"connectCode":"A","lastPlayed":1.5}])"), std::string("[{"),
                                   std::string(300, '[') + std::string(300, ']')}) {
        write_text(file(), text);
        const LogWatch log;
        const auto list = DirectCodeList::load(file());
        EXPECT_EQ(list.len(), 0U) << text;
        EXPECT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to parse direct codes file error=").size(), 1U)
            << text;
        // A file that did not parse is replaced at the next update.
        list.add_or_update_at("NEW#1", Timestamp{7, 0});
        EXPECT_EQ(read_text(file()), R"([{"connectCode":"NEW#1","lastPlayed":7}])");
    }
    // A missing file logs a read error too, but load does not mark it unreadable.
    std::filesystem::remove(file());
    const LogWatch log;
    (void)DirectCodeList::load(file());
    EXPECT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to read direct codes file error=").size(), 1U);
}

TEST_F(DirectCodesTest, AnUnwritableFileIsLoggedAndTheListStillChanges) {
    const auto list = DirectCodeList::load(file());
    // Made after the load, so the list knows nothing of it and only the write fails.
    std::filesystem::create_directory(file());  // a folder where the file should be
    const LogWatch log;
    list.add_or_update_at("ABC#1", Timestamp{1, 0});
    const auto errors = lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to write direct codes to disk error=");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("path="), std::string::npos) << errors[0];
    // The list in memory keeps the code although the file could not be written.
    EXPECT_EQ(in_order(list), (std::vector<std::string>{"ABC#1"}));
}

// A list file of `count` codes, padded with blanks to at least `min_bytes`.
std::string codes_file(int count, std::size_t min_bytes = 0) {
    std::vector<DirectCode> codes;
    for (int i = 0; i < count; ++i) codes.push_back({"PLYR#" + std::to_string(i), Timestamp{1'700'000'000 + i, 0}});
    std::string text = write_direct_codes(codes);
    // Blanks after the opening bracket keep the text valid JSON while it grows to the wanted size.
    if (text.size() < min_bytes) text.insert(1, min_bytes - text.size(), ' ');
    return text;
}

// A file that is there but cannot be read holds codes the list in memory never saw: writing the
// list over it would lose them all. Such a file is left as it is (the new codes live in memory),
// and the first update says so once. Run in a child process: as root a file without read
// permission is readable, so the child gives up root first.
TEST_F(DirectCodesTest, AFileThatExistsButCannotBeReadIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::string content;  // empty: a FIFO
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"no read permission, 313 codes", codes_file(313), 0, "Permission denied"},
        {"over the size cap, 1,000 codes", codes_file(1000, (std::size_t{16} << 20) + 1), 0644,
         "is larger than 16777216 bytes"},
        {"a FIFO", "", 0644, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fakehost::TempDir dir;
        // The folder stays writable for the child so that a write, if one were tried, would not
        // fail for lack of permission there; an unchanged file then shows the list chose not to
        // write.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the unprivileged child may write here
        const std::string path = dir.path() + "/direct-codes.json";
        if (c.content.empty()) ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        else write_text(path, c.content);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        const auto run = fakehost::run_in_child([&]() -> nlohmann::json {
            // The group is dropped before the user, because after setuid the process may no longer
            // change its group.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return {{"failed", std::string("giving up root: ") + std::strerror(errno)}};
            const LogWatch log;
            const auto list = DirectCodeList::load(path);
            nlohmann::json out;
            out["loaded"] = list.len();
            list.add_or_update_at("NEW#1", Timestamp{1'800'000'000, 0});
            list.add_or_update_at("NEW#2", Timestamp{1'800'000'001, 0});
            out["in memory"] = in_order(list);
            out["lines"] = log.lines();
            return out;
        });
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_FALSE(run.result.contains("failed")) << run.result["failed"];
        EXPECT_EQ(run.result["loaded"], 0);
        // Both new codes stay in memory, newest first.
        EXPECT_EQ(run.result["in memory"], nlohmann::json({"NEW#2", "NEW#1"}));

        std::vector<std::string> read_errors, left_alone, write_errors;
        for (const std::string line : run.result["lines"]) {
            if (line.starts_with("ERROR[GLISSO_EXT_ONLINE]: message=Unable to read direct codes file error=")) read_errors.push_back(line);
            if (line.starts_with("ERROR[GLISSO_EXT_ONLINE]: message=Direct codes file left as it is")) left_alone.push_back(line);
            // Any write failure counts; none may appear, because no write may be attempted at all.
            if (line.find("Unable to write direct codes") != std::string::npos) write_errors.push_back(line);
        }
        ASSERT_EQ(read_errors.size(), 1U);
        EXPECT_NE(read_errors[0].find(c.reason), std::string::npos) << read_errors[0];
        EXPECT_EQ(left_alone.size(), 1U) << "logged once, at the first update";
        for (const std::string& line : left_alone) {
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
            EXPECT_NE(line.find("path="), std::string::npos) << line;
        }
        EXPECT_TRUE(write_errors.empty());

        if (c.content.empty()) {
            struct stat st{};
            // lstat looks at the path itself, so the check sees the FIFO rather than following
            // anything.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still there";
        } else {
            const std::string after = read_text(path);
            std::size_t codes = 0;
            for (auto at = after.find("connectCode"); at != std::string::npos; at = after.find("connectCode", at + 1)) ++codes;
            std::cout << c.name << ": " << codes << " codes left in the file after two additions\n";
            // Compared whole, byte for byte, with the content written before the load.
            EXPECT_TRUE(after == c.content) << "the file is unchanged (" << after.size() << " of " << c.content.size()
                                            << " bytes)";
        }
        // No temporary sibling is left behind either.
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
}

TEST_F(DirectCodesTest, CopiesShareOneList) {
    const auto list = DirectCodeList::load(file());
    // The copy shares the original's pointers, so an update through it shows in the original.
    const DirectCodeList copy = list;
    copy.add_or_update_at("ABC#1", Timestamp{1, 0});
    EXPECT_EQ(list.len(), 1U);
}

}  // namespace
}  // namespace user
