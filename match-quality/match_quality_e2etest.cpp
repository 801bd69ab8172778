// The match-quality judge through the exported interface of the loaded library: scoring of the
// windows, stall runs, the debt and the one verdict of a game, and the lines it logs.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fakehost/fake_host.h"
#include "testing/fakehost/logged_library.h"
#include "testing/fakehost/source_lines.h"

namespace fakehost {
namespace {

constexpr std::uint64_t kFrameUs = 16683;  // 150 of them make exactly one expected window

const Library& lib() { return logged_library(); }

// The record as the emulator lays it out, with the unread bytes filled with garbage.
std::uint8_t report(std::int32_t frame, std::uint64_t time_us, std::uint8_t stalled, std::int32_t latest_remote,
                    std::uint64_t ping_us = 0) {
    FrameStats stats;
    std::memset(&stats, 0xA5, sizeof stats);
    stats.frame = frame;
    stats.time_us = time_us;
    stats.stalled = stalled;
    stats.latest_remote_frame = latest_remote;
    stats.ping_us = ping_us;
    return lib().glsrx_match_quality_on_frame(&stats);
}

// The lines logged since `mark`, without their time, and the messages alone.
std::vector<std::string> lines_since(std::size_t mark) {
    std::vector<std::string> out;
    const auto all = log_records();
    for (std::size_t i = mark; i < all.size(); ++i) out.push_back(without_time(all[i].line));
    return out;
}

// The message field: every event of the judge carries `frame` after it.
std::string message_of(const std::string& line) {
    const auto at = line.find("message=");
    const auto end = line.rfind(" frame=");
    if (at == std::string::npos || end == std::string::npos || end < at) return line;
    return line.substr(at + 8, end - at - 8);
}

// A game driven frame by frame. Frames carry a chosen prediction depth (the remote frame is
// placed so that frame - allowance - remote equals it), a ping and a stall flag.
struct Player {
    std::uint8_t delay = 0;
    std::int32_t frame = 0;
    std::uint64_t time_us = 0;
    std::int64_t depth = 0;
    std::uint64_t ping_us = 0;
    std::set<std::int32_t> stalled;
    std::uint8_t stalled_byte = 1;
    int trues = 0;

    std::int32_t remote_for(std::int32_t f) const {
        const std::int64_t allowance = delay >= 2 ? 0 : 2 - delay;
        return static_cast<std::int32_t>(f - allowance - depth);
    }
    // Reports the frames after the current one up to `to`, the time advancing by `us_per_frame`.
    std::uint8_t play_to(std::int32_t to, std::uint64_t us_per_frame = kFrameUs) {
        std::uint8_t last = 0;
        while (frame < to) {
            ++frame;
            time_us += us_per_frame;
            last = report(frame, time_us, stalled.contains(frame) ? stalled_byte : 0, remote_for(frame), ping_us);
            trues += last;
        }
        return last;
    }
    // One window from the current evaluation frame to the next, `ratio` times as long as expected.
    std::uint8_t window(double ratio) {
        const auto per_frame = static_cast<std::uint64_t>(static_cast<double>(kFrameUs) * ratio);
        return play_to(frame + 150, per_frame);
    }
};

class MatchQuality : public testing::Test {
protected:
    void SetUp() override {
        lib();
        mark_ = log_records().size();
    }
    void TearDown() override { lib().glsrx_match_quality_end_game(); }
    static void start(std::uint8_t ranked, std::uint8_t delay) { lib().glsrx_match_quality_start_game({ranked, delay}); }
    [[nodiscard]] std::vector<std::string> lines() const { return lines_since(mark_); }
    [[nodiscard]] std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(message_of(l));
        return out;
    }
    std::size_t mark_ = 0;
};

TEST_F(MatchQuality, FramesWithoutAGameReturnFalseAndLeaveNothing) {
    Player p;
    p.stalled = {200, 201, 202, 203, 204};
    EXPECT_EQ(p.play_to(600), 0);
    // A game started afterwards begins clean: its first evaluation only starts the clock.
    start(1, 0);
    p = Player{};
    p.play_to(270);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].substr(0, 22), "[MatchQuality] Debt -1");
    EXPECT_NE(messages()[0].find("stall events: 0, stalled passes: 0). Now 0/30"), std::string::npos) << messages()[0];
}

TEST_F(MatchQuality, FirstEvaluationStartsTheClockAndTheSecondLogsTheWindow) {
    start(1, 2);
    Player p;
    p.delay = 2;
    p.play_to(120);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(p.play_to(270), 0);
    const int line = source_line_of("match-quality/match_quality.cpp", "\"[MatchQuality] Debt {:+}");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              fmt::format("match-quality/match_quality.cpp:{} INFO[GLISSO_EXT_ONLINE]: message=[MatchQuality] Debt -1 "
                          "(speed: -1, depth: -1, stall: -1, ratio: 1.00, avg depth: 0.00, delay: 2, avg ping: 0.0ms, "
                          "stall events: 0, stalled passes: 0). Now 0/30 frame=270 \n",
                          line - 1));  // the call begins on the line before its text
    EXPECT_EQ(log_records().back().level, 4);
    EXPECT_EQ(log_records().back().log_type, kOnlineLogType);
}

struct WindowCase {
    const char* name;
    std::int32_t eval_from;  // the evaluation that starts the clock
    double ratio;
    std::uint8_t delay;
    std::int64_t depth;
    std::set<std::int32_t> stalled;  // offsets after eval_from
    std::uint64_t ping_us;
    std::string scores;  // "(speed: .., depth: .., stall: .., ratio: .., avg depth: .., delay: .., avg ping: ..ms"
    std::string added;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public MatchQuality, public testing::WithParamInterface<WindowCase> {};

TEST_P(Window, ScoresSpeedDepthAndStalls) {
    const WindowCase& c = GetParam();
    start(0, c.delay);
    Player p;
    p.delay = c.delay;
    p.play_to(c.eval_from);
    const std::size_t before = lines().size();
    p.depth = c.depth;
    p.ping_us = c.ping_us;
    for (const auto offset : c.stalled) p.stalled.insert(c.eval_from + offset);
    p.window(c.ratio);
    auto all = messages();
    ASSERT_GT(all.size(), before);
    const std::string& m = all.back();
    EXPECT_EQ(m.substr(0, m.find(" (")), "[MatchQuality] Debt " + c.added) << m;
    EXPECT_NE(m.find(c.scores), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Window,
    testing::Values(
        WindowCase{"slow_window_early", 120, 1.8, 0, 0, {}, 0,
                   "(speed: 15, depth: -1, stall: -1, ratio: 1.80, avg depth: 0.00", "+15"},
        WindowCase{"slow_window_late_is_judged_leniently", 3570, 1.8, 0, 0, {}, 0,
                   "(speed: 8, depth: -1, stall: -1, ratio: 1.80", "+8"},
        WindowCase{"somewhat_slow", 120, 1.6, 0, 0, {}, 0, "(speed: 8,", "+8"},
        WindowCase{"a_little_slow", 120, 1.2, 0, 0, {}, 0, "(speed: 4,", "+4"},
        WindowCase{"fast_window", 120, 0.5, 0, 0, {}, 0, "(speed: -1, depth: -1, stall: -1, ratio: 0.50", "-1"},
        WindowCase{"deep_predictions", 120, 1.0, 0, 5, {}, 0, "depth: 15, stall: -1, ratio: 1.00, avg depth: 5.00", "+15"},
        WindowCase{"deep_predictions_late", 3570, 1.0, 0, 5, {}, 0, "depth: 8, stall: -1, ratio: 1.00, avg depth: 5.00",
                   "+8"},
        WindowCase{"depth_three", 120, 1.0, 1, 3, {}, 0, "depth: 8, stall: -1, ratio: 1.00, avg depth: 3.00, delay: 1",
                   "+8"},
        WindowCase{"depth_two", 120, 1.0, 2, 2, {}, 0, "depth: 4, stall: -1, ratio: 1.00, avg depth: 2.00, delay: 2",
                   "+4"},
        WindowCase{"depth_above_eight_counts_as_eight", 120, 1.0, 0, 12, {}, 0, "avg depth: 8.00", "+15"},
        WindowCase{"remote_ahead_counts_as_zero", 120, 1.0, 0, -7, {}, 0, "depth: -1, stall: -1, ratio: 1.00, avg depth: 0.00",
                   "-1"},
        WindowCase{"large_delay_allows_nothing", 120, 1.0, 200, 1, {}, 0, "avg depth: 1.00, delay: 200", "-1"},
        WindowCase{"one_stalled_frame", 120, 1.0, 0, 0, {30}, 0, "stall: 3,", "+3"},
        WindowCase{"stall_event", 120, 1.0, 0, 0, {30, 31, 32, 33, 34}, 0,
                   "(speed: -1, depth: -1, stall: 9, ratio: 1.00", "+9"},
        WindowCase{"ping_average", 120, 1.0, 0, 0, {}, 25300, "avg ping: 25.3ms", "-1"}));

TEST_F(MatchQuality, StallRunsGiveOneEventAtTheirFifthFrameAndRestartAfterAGap) {
    start(1, 0);
    Player p;
    // Stalls up to frame 120 do not count.
    p.stalled = {116, 117, 118, 119, 120};
    p.play_to(125);
    EXPECT_TRUE(lines().empty());

    for (int i = 0; i < 6; ++i) {
        p.frame += 1;
        p.time_us += 16000;
        report(p.frame, p.time_us, i % 2 ? 2 : 255, p.frame - 2);  // any non-zero byte is a stall
    }
    ASSERT_EQ(messages(), std::vector<std::string>{"[MatchQuality] Stall event. 1 this game"});
    EXPECT_NE(lines()[0].find("frame=130 latest_remote_frame=128 \n"), std::string::npos) << lines()[0];

    // 600 ms later a new run starts at 1: four more stalled frames close together make the next event.
    p.time_us += 600000;
    for (int i = 0; i < 5; ++i) {
        p.frame += 1;
        p.time_us += 16000;
        report(p.frame, p.time_us, 1, p.frame - 2);
        EXPECT_EQ(messages().size(), i < 4 ? 1u : 2u) << i;
    }
    EXPECT_EQ(messages().back(), "[MatchQuality] Stall event. 2 this game");
}

TEST_F(MatchQuality, AClockThatGoesBackCountsAsNoTimePassed) {
    start(1, 0);
    Player p;
    p.play_to(120);
    // The window ends at an earlier time than it began: a window of no time, not an endless one.
    p.time_us = 1000;
    p.play_to(270, 0);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_NE(messages()[0].find("Debt -1 (speed: -1, depth: -1, stall: -1, ratio: 0.00,"), std::string::npos)
        << messages()[0];

    // Stalled frames whose clock steps back stay one run: the fifth makes the event.
    const std::uint64_t times[] = {900000, 100, 16100, 32100, 48100};
    for (std::int32_t i = 0; i < 5; ++i) EXPECT_EQ(report(271 + i, times[i], 1, 269 + i), 0) << i;
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1], "[MatchQuality] Stall event. 1 this game");
}

TEST_F(MatchQuality, AStalledEvaluationFrameIsSkippedAndTheNextMeasuresFromTheLastEvaluation) {
    start(0, 0);
    Player p;
    p.play_to(270);
    p.stalled = {420};
    p.play_to(570);
    const auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].find("(speed: 15, depth: -1, stall: 3, ratio: 2.00"), std::string::npos) << m[1];
    EXPECT_NE(lines()[1].find("frame=570 "), std::string::npos);
}

TEST_F(MatchQuality, TheSameEvaluationFrameTwiceIsEvaluatedOnce) {
    start(0, 0);
    Player p;
    p.play_to(270);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(report(270, p.time_us + 5000000, 0, 268), 0);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(MatchQuality, DebtFallsByOneOnACleanWindowButNeverBelowZero) {
    start(0, 0);
    Player p;
    p.play_to(270);
    p.stalled = {300};
    p.play_to(420);
    p.play_to(570);
    p.play_to(720);
    p.play_to(870);
    p.play_to(1020);
    const auto m = messages();
    ASSERT_EQ(m.size(), 6u);
    EXPECT_TRUE(m[0].ends_with("Now 0/30")) << m[0];
    EXPECT_TRUE(m[1].starts_with("[MatchQuality] Debt +3 ") && m[1].ends_with("Now 3/30")) << m[1];
    EXPECT_TRUE(m[2].ends_with("Now 2/30")) << m[2];
    EXPECT_TRUE(m[3].ends_with("Now 1/30")) << m[3];
    EXPECT_TRUE(m[4].ends_with("Now 0/30")) << m[4];
    EXPECT_TRUE(m[5].starts_with("[MatchQuality] Debt -1 ") && m[5].ends_with("Now 0/30")) << m[5];
}

struct VerdictCase {
    const char* name;
    std::uint8_t ranked_byte;
    bool ranked;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdict : public MatchQuality, public testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdict, ComesOnceWhenTheDebtPassesItsLimit) {
    const VerdictCase& c = GetParam();
    start(c.ranked_byte, 0);
    Player p;
    p.play_to(120);
    EXPECT_EQ(p.window(1.8), 0);
    EXPECT_EQ(p.window(1.8), c.ranked ? 1 : 0);
    EXPECT_EQ(p.window(1.8), 0);
    EXPECT_EQ(p.window(1.8), 0);
    EXPECT_EQ(p.trues, c.ranked ? 1 : 0);

    const std::string verdict =
        "poor performance debt 30/30 (ratio: 1.80, avg depth: 0.00, avg ping: 0.0ms, stall events this game: 0)";
    const auto m = messages();
    const auto all = log_records();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[0].ends_with("Now 15/30")) << m[0];
    EXPECT_TRUE(m[1].ends_with("Now 30/30")) << m[1];
    if (c.ranked) {
        EXPECT_EQ(m[2], "[MatchQuality] Terminating match: " + verdict);
        EXPECT_EQ(all[mark_ + 2].level, 3);
        EXPECT_NE(lines()[2].find(" WARN[GLISSO_EXT_ONLINE]: "), std::string::npos);
    } else {
        EXPECT_EQ(m[2], "[MatchQuality] A ranked match would have been terminated here: " + verdict);
        EXPECT_EQ(all[mark_ + 2].level, 4);
    }
    EXPECT_TRUE(lines()[2].ends_with(" frame=420 \n")) << lines()[2];
    EXPECT_TRUE(m[3].ends_with("Now 45/30")) << m[3];
    EXPECT_TRUE(m[4].ends_with("Now 60/30")) << m[4];

    // A new game may be judged again.
    start(c.ranked_byte, 0);
    p = Player{};
    p.play_to(120);
    p.window(1.8);
    EXPECT_EQ(p.window(1.8), c.ranked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Verdict,
                         testing::Values(VerdictCase{"ranked", 1, true}, VerdictCase{"unranked", 0, false},
                                         VerdictCase{"bit_zero_only_counts_3", 3, true},
                                         VerdictCase{"bit_zero_only_counts_255", 255, true},
                                         VerdictCase{"bit_zero_only_counts_2", 2, false}));

TEST_F(MatchQuality, EndingTheGameStopsTheJudgeAndANewStartReplacesIt) {
    start(1, 0);
    Player p;
    p.play_to(120);
    p.window(1.8);
    ASSERT_EQ(messages().size(), 1u);
    lib().glsrx_match_quality_end_game();
    p.window(1.8);
    EXPECT_EQ(messages().size(), 1u);

    // A start in the middle of a game drops its debt and its clock.
    start(1, 0);
    p.window(1.8);  // frame 570: the new game's first evaluation only starts its clock
    p.window(1.0);
    const auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[1].starts_with("[MatchQuality] Debt -1 ") && m[1].ends_with("Now 0/30")) << m[1];
}

}  // namespace
}  // namespace fakehost
