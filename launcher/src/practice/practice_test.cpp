// The rules of a practice run that need no process: options, online delay, failure detail,
// and the pelko.log record.
#include "launcher/src/practice/practice.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Covers each way parse_ini_u8 rejects a value, all falling back to 2: a '-', a lone or doubled
// '+', an inner blank, an empty value and values above 255. In-range values above 15 are capped,
// and leading zeros are accepted.
TEST(OnlineDelay, ParsesTheIniValueCappedAt15WithFallback2) {
    struct Case {
        std::optional<std::string> value;
        int delay;
    } cases[] = {
        {"2", 2},  {"+3", 3},  {"20", 15}, {"0", 0},  {"15", 15}, {"255", 15}, {"007", 7},
        {"-1", 2}, {"abc", 2}, {"300", 2}, {"256", 2}, {"", 2},    {"+", 2},    {"1 2", 2},
        {"++1", 2}, {std::nullopt, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(online_delay_from(c.value), c.delay) << c.value.value_or("<missing>");
}

TEST(Options, DebugFormAsLogged) {
    // The character is printed quoted through debug_quote, and the struct's defaults give level 4
    // and delay 2.
    EXPECT_EQ(debug_form(Options{}), R"(Options { level: 4, character: "", input_delay: 2 })");
    EXPECT_EQ(debug_form(Options{.level = 9, .character = "FOX", .input_delay = 15}),
              R"(Options { level: 9, character: "FOX", input_delay: 15 })");
}

// Per these cases, a line is trimmed of white space (no-break space included). Blank lines, status
// lines even when indented, lines holding a carriage return and block-character bars give none,
// while "STATUS" without its space is an ordinary line.
TEST(MeaningfulLine, SkipsBlankStatusAndProgressLines) {
    struct Case {
        std::string_view line;
        std::optional<std::string> out;
    } cases[] = {
        {"  Traceback: boom \t", "Traceback: boom"},
        {"   ", std::nullopt},
        {"STATUS dolphin", std::nullopt},
        {"  STATUS dolphin", std::nullopt},
        {"STATUSdolphin", "STATUSdolphin"},
        {"50%\r60%", std::nullopt},
        {"loading \u2588\u2588\u2588", std::nullopt},
        {"done\u00a0", "done"},
    };
    for (const auto& c : cases) EXPECT_EQ(meaningful_line(c.line), c.out) << c.line;
}

// The lines are oldest first, so "newest" means nearest the end. A FAIL line is chosen even when
// it contains a progress bar, and it is trimmed.
TEST(FailureDetail, PrefersTheNewestFailLineThenTheNewestMeaningfulLine) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        const char* name;
        Lines lines;
        std::optional<std::string> detail;
    } cases[] = {
        {"fail line wins over later lines", {"start", "  FAIL: no controller  ", "ordinary", "STATUS x"},
         "FAIL: no controller"},
        {"newest fail line", {"FAIL one", "FAIL two", "after"}, "FAIL two"},
        {"fail is case-sensitive", {"fail lower", "Failed soft"}, "Failed soft"},
        {"fail with progress bar inside still counts", {"FAIL 50%\r60%"}, "FAIL 50%\r60%"},
        {"newest meaningful line", {"older", "newest", "STATUS dolphin", "  ", "\u2588\u2588 10%"}, "newest"},
        {"only progress bars", {"10%\r20%", "\u2588\u2588", ""}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_detail_in(c.lines), c.detail) << c.name;
}

TEST(PelkoArguments, TwentyTwoInOrder) {
    const PracticePaths paths = practice_paths("/data");
    // An empty character is passed as RANDOM, and every path is built under the data directory
    // given to practice_paths.
    const auto args = pelko_arguments(paths, "/discs/melee.iso", Options{.level = 7, .character = "", .input_delay = 3});
    const std::vector<std::string> expected = {
        "-u", "/data/pelko/app/training/practice_online.py", "--dolphin", "/data/dolphin", "--iso",
        "/discs/melee.iso", "--level", "7", "--character", "RANDOM", "--input-delay", "3", "--home",
        "/data/practice", "--bot-home", "/data/practice-pelko", "--player-config", "/data/dolphin/User/Config",
        "--player-display", "--batch", "--log-file", "-",
    };
    EXPECT_EQ(args, expected);
}

// Each added line gets a line feed, so a 4-byte line costs 5 log bytes.
LineBatch batch_of(std::initializer_list<std::string_view> lines) {
    LineBatch batch;
    for (auto line : lines) batch.add(line);
    return batch;
}

class PracticeOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory per process and test name keeps tests from sharing one pelko.log.
        dir_ = std::filesystem::temp_directory_path() /
               ("practice_output_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::shared_ptr<PracticeOutput> make(std::uint64_t cap) {
        // O_TRUNC makes each test start from an empty log.
        auto fd = Fd::open(dir_ / "pelko.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_TRUE(fd);
        return std::make_shared<PracticeOutput>(std::move(*fd), cap);
    }
    std::string log() {
        // Read in binary so line feeds are compared byte for byte.
        std::ifstream in(dir_ / "pelko.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
};

TEST_F(PracticeOutputTest, KeepsTheLast40Lines) {
    auto output = make(PELKO_LOG_CAP);
    // A small batch, then one larger than the ring.
    for (auto [first, last] : {std::pair{1, 3}, std::pair{4, 45}}) {
        LineBatch batch;
        for (int k = first; k <= last; ++k) batch.add("line " + std::to_string(k));
        ASSERT_TRUE(output->store(batch));
    }
    auto lines = output->recent_lines();
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "line 6");
    EXPECT_EQ(lines.back(), "line 45");
}

TEST_F(PracticeOutputTest, LogStopsAfterTheLineThatReachesTheCap) {
    // Lines of 5 bytes with their line feed; the cap of 12 bytes is reached by the third.
    auto output = make(12);
    // Trace: the first batch brings written to 10, below the cap. The second would bring it to 20,
    // so only cccc is written, making 15, and then the notice. eeee finds the log full.
    output->store(batch_of({"aaaa", "bbbb"}));
    output->store(batch_of({"cccc", "dddd"}));
    output->store(batch_of({"eeee"}));
    // Written after the notice even though the cap has long been passed.
    ASSERT_TRUE(output->write_closing_line("-- launcher: Pelko ended (Ok(ExitStatus(ExitStatus(0))))"));
    EXPECT_EQ(log(),
              "aaaa\nbbbb\ncccc\n(log full; nothing more is written this run)\n"
              "-- launcher: Pelko ended (Ok(ExitStatus(ExitStatus(0))))\n");
    // The lines beyond the cap still count for the failure detail.
    EXPECT_EQ(output->recent_lines().back(), "eeee");
}

TEST_F(PracticeOutputTest, ExactlyAtTheCapGetsTheNotice) {
    auto output = make(10);
    // After two lines written equals 10, which is not below the cap, so the notice follows bbbb
    // and cccc is never written.
    output->store(batch_of({"aaaa", "bbbb", "cccc"}));
    EXPECT_EQ(log(), "aaaa\nbbbb\n(log full; nothing more is written this run)\n");
}

}  // namespace
}  // namespace launcher
