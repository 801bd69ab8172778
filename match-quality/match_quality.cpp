/*
 * Keeps one game's state for the whole process behind a mutex: start_game replaces it, end_game
 * clears it, and on_frame does its work only while a game exists. With the lock held, on_frame
 * adds each frame's clamped prediction depth and any non-zero ping to the window sums. Stalled
 * frames after frame 120 go to the stall-run counter and return early; other frames hand off to
 * evaluate on an evaluation frame. evaluate drains the window sums, scores speed, depth and
 * stalls, and adds the worst score to a debt floored at zero. The first evaluation of a game only
 * starts its clock, and on_frame answers true only for the single verdict of a ranked game.
 */
#include "match-quality/match_quality.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "dolphin/log.h"

namespace match_quality {
namespace {

// Counters the wire format gives as 32-bit are kept in 64 bits: the same values on every game
// that fits, and no overflow on one that would not.
struct MatchQualityState {
    // Both clocks stay empty until their first use: eval_clock until the first evaluation,
    // stall_clock until the first counted stalled frame.
    std::optional<std::uint64_t> eval_clock;
    std::optional<std::uint64_t> stall_clock;
    std::uint64_t depth_sum = 0;
    std::uint64_t frames_counted = 0;
    std::uint64_t ping_sum = 0;
    std::uint64_t ping_count = 0;
    std::int64_t debt = 0;
    // Starting at 0 skips nothing, because 0 is below FIRST_EVAL_FRAME and so is never an
    // evaluation frame.
    std::int32_t last_eval_frame = 0;
    std::int64_t stall_run = 0;
    std::int64_t window_stall_events = 0;
    std::int64_t stalled_passes = 0;
    std::int64_t game_stall_events = 0;
    bool ranked = false;
    std::uint8_t delay = 0;
    bool verdict_given = false;
};

struct Shared {
    std::mutex mutex;
    std::optional<MatchQualityState> state;
};

// Created on first use and never destroyed: a late call from an emulator thread during process
// exit still finds it.
Shared& shared() {
    static Shared* const instance = new Shared;
    return *instance;
}

// A clock that runs backwards yields 0, not a wrapped huge unsigned difference.
std::uint64_t elapsed_us(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

// Frames are signed 32-bit; their differences are taken in 64 bits so that no pair overflows.
std::int64_t prediction_depth(const FrameStats& stats, std::uint8_t delay) {
    // Example: with delay 1 the allowance is 1, so frame 300 with remote 296 gives depth 3. Any
    // delay of 2 or more leaves no allowance, and a remote frame ahead of the local one clamps to
    // 0.
    const std::int64_t allowance = std::max<std::int64_t>(DEPTH_ALLOWANCE - delay, 0);
    const std::int64_t depth = std::int64_t{stats.frame} - allowance - std::int64_t{stats.latest_remote_frame};
    return std::clamp<std::int64_t>(depth, 0, MAX_COUNTED_DEPTH);
}

// The first threshold reached wins; below all of them (or not a number) scores -1.
int score(double value, double r, double high, double middle, double low) {
    // Example: a ratio of 1.8 gives value 0.8, which scores 15 early on (0.8 ≥ 0.75) but only 8
    // with r = 1.15, because 0.8 is below 0.8625 and at least 0.575.
    if (value >= high * r) return 15;
    if (value >= middle * r) return 8;
    if (value >= low * r) return 4;
    return -1;
}

void on_stalled_frame(MatchQualityState& s, const FrameStats& stats) {
    ++s.stalled_passes;
    if (!s.stall_clock) {
        s.stall_clock = stats.time_us;
        s.stall_run = 1;
        return;
    }
    const std::uint64_t gap = elapsed_us(stats.time_us, *s.stall_clock);
    s.stall_clock = stats.time_us;
    // A gap over 500 ms starts a new run; a backward clock gives a gap of 0, so the run continues.
    if (gap > STALL_RUN_GAP_US) {
        s.stall_run = 1;
        return;
    }
    // The event fires only when the run reaches exactly five, so longer runs add no more events
    // until a gap restarts them.
    if (++s.stall_run != STALL_EVENT_RUN) return;
    ++s.window_stall_events;
    ++s.game_stall_events;
    logging::info(logging::GLISSO_EXT_ONLINE,
                  logging::message("[MatchQuality] Stall event. {} this game", s.game_stall_events),
                  logging::field("frame", stats.frame),
                  logging::field("latest_remote_frame", stats.latest_remote_frame));
}

bool is_evaluation_frame(const MatchQualityState& s, std::int32_t frame) {
    // Matches frames 120, 270, 420 and so on; the subtraction cannot overflow because frame is at
    // least 120. Reporting the same evaluation frame twice is ignored.
    return frame >= FIRST_EVAL_FRAME && (frame - FIRST_EVAL_FRAME) % WINDOW_FRAMES == 0 && frame != s.last_eval_frame;
}

bool evaluate(MatchQualityState& s, const FrameStats& stats) {
    s.last_eval_frame = stats.frame;
    // The sums are drained even on the clock-starting evaluation, so frames before it never reach
    // a score.
    const std::uint64_t depth_sum = std::exchange(s.depth_sum, 0);
    const std::uint64_t frames_counted = std::exchange(s.frames_counted, 0);
    const std::uint64_t ping_sum = std::exchange(s.ping_sum, 0);
    const std::uint64_t ping_count = std::exchange(s.ping_count, 0);
    const std::int64_t stall_events = std::exchange(s.window_stall_events, 0);
    const std::int64_t stalled_passes = std::exchange(s.stalled_passes, 0);
    // The clock moves only on evaluations, so after a stalled (skipped) evaluation frame the next
    // ratio spans two windows, about 2.0.
    const std::optional<std::uint64_t> previous = std::exchange(s.eval_clock, stats.time_us);
    if (!previous) return false;  // the first evaluation only starts the clock

    const double ratio = static_cast<double>(elapsed_us(stats.time_us, *previous)) / EXPECTED_WINDOW_US;
    const double avg_depth = static_cast<double>(depth_sum) / static_cast<double>(std::max<std::uint64_t>(frames_counted, 1));
    const double avg_ping_ms =
        static_cast<double>(ping_sum) / static_cast<double>(std::max<std::uint64_t>(ping_count, 1)) / 1000.0;
    const double r = stats.frame >= LENIENT_FROM_FRAME ? QUALITY_LENIENT_FACTOR : QUALITY_BASE_FACTOR;

    const int speed_score = score(ratio - 1.0, r, 0.75, 0.5, 0.1);
    const int depth_score = score(avg_depth, r, 4.75, 3.0, 2.0);
    // Scores 9 when the window had a stall event, 3 when it had any counted stalled frame,
    // otherwise -1.
    const int stall_score = stall_events > 0 ? 9 : stalled_passes > 0 ? 3 : -1;
    const int added = std::max({speed_score, depth_score, stall_score});
    // Only the worst score counts. A clean window lowers the debt by 1, down to 0; two windows
    // scoring 15 reach 30.
    s.debt = std::max<std::int64_t>(s.debt + added, 0);

    logging::info(logging::GLISSO_EXT_ONLINE,
                  logging::message("[MatchQuality] Debt {:+} (speed: {}, depth: {}, stall: {}, ratio: {:.2f}, avg depth: "
                                   "{:.2f}, delay: {}, avg ping: {:.1f}ms, stall events: {}, stalled passes: {}). Now {}/{}",
                                   added, speed_score, depth_score, stall_score, ratio, avg_depth, s.delay, avg_ping_ms,
                                   stall_events, stalled_passes, s.debt, DEBT_LIMIT),
                  logging::field("frame", stats.frame));

    // The verdict comes at a debt of 30 or more, and only once per game, however much further the
    // debt grows.
    if (s.debt <= DEBT_LIMIT - 1 || s.verdict_given) return false;
    s.verdict_given = true;
    // The verdict is formatted only if its log line is written at all.
#define MATCH_QUALITY_VERDICT                                                                                   \
    "poor performance debt {}/{} (ratio: {:.2f}, avg depth: {:.2f}, avg ping: {:.1f}ms, stall events this game: " \
    "{})"
    if (s.ranked) {
        logging::warn(logging::GLISSO_EXT_ONLINE,
                      logging::message("[MatchQuality] Terminating match: " MATCH_QUALITY_VERDICT, s.debt, DEBT_LIMIT,
                                       ratio, avg_depth, avg_ping_ms, s.game_stall_events),
                      logging::field("frame", stats.frame));
        return true;
    }
    logging::info(logging::GLISSO_EXT_ONLINE,
                  logging::message("[MatchQuality] A ranked match would have been terminated here: " MATCH_QUALITY_VERDICT,
                                   s.debt, DEBT_LIMIT, ratio, avg_depth, avg_ping_ms, s.game_stall_events),
                  logging::field("frame", stats.frame));
#undef MATCH_QUALITY_VERDICT
    return false;
}

}  // namespace

void start_game(MatchQualityConfig config) {
    MatchQualityState fresh;
    fresh.ranked = (config.ranked & 1) != 0;
    fresh.delay = config.delay;
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    // Replaces the whole state, so the debt, both clocks and verdict_given start over.
    sh.state = fresh;
}

void end_game() {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    sh.state.reset();
}

bool on_frame(const FrameStats& stats) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.state) return false;
    MatchQualityState& s = *sh.state;

    s.depth_sum += static_cast<std::uint64_t>(prediction_depth(stats, s.delay));
    ++s.frames_counted;
    // A ping of zero is left out of both the sum and the count, so it does not pull the average
    // down.
    if (stats.ping_us != 0) {
        s.ping_sum += stats.ping_us;
        ++s.ping_count;
    }
    if (stats.stalled != 0) {
        // Stalled frames at or before frame 120 still add to the depth sums but never to a stall
        // run.
        if (stats.frame > FIRST_EVAL_FRAME) on_stalled_frame(s, stats);
        // last_eval_frame stays unchanged, so the next evaluation frame is still judged.
        return false;  // a stalled frame is never an evaluation frame
    }
    if (!is_evaluation_frame(s, stats.frame)) return false;
    return evaluate(s, stats);
}

}  // namespace match_quality
