#pragma once
// The match-quality judge. During an online game the emulator reports every frame; every 150
// frames (from frame 120 on) the judge scores the last window for game speed, prediction depth and
// stalls and adds the worst score to a poor-performance debt. Once the debt passes its limit, a
// ranked game is ended (on_frame answers true on exactly that one frame); an unranked game only
// logs what would have happened.
//
// Threads: one process-wide game behind one lock; every call takes it for its whole run and may
// come from any thread. A call that failed while holding it leaves the state as it was, and later
// calls go on with it (the lock is never treated as poisoned).
// Log lines are written while the lock is held: the emulator's log function must not call back
// into these calls.
//
// Cost: on_frame only updates counters, except on evaluation frames and on the fifth frame of a
// stall run, which log. It never allocates; texts are formatted only when a log line is written.

#include <cstdint>

#include "ffi/glisso_extensions.h"

namespace match_quality {

inline constexpr std::int32_t FIRST_EVAL_FRAME = 120;  // stalls count from the frame after it
inline constexpr std::int32_t WINDOW_FRAMES = 150;
inline constexpr double EXPECTED_WINDOW_US = 2502450.0;  // 150 frames of 16683 us
inline constexpr std::uint64_t STALL_RUN_GAP_US = 500000;
inline constexpr std::int64_t STALL_EVENT_RUN = 5;
inline constexpr std::int64_t MAX_COUNTED_DEPTH = 8;
inline constexpr std::int64_t DEPTH_ALLOWANCE = 2;  // without input delay
inline constexpr std::int32_t LENIENT_FROM_FRAME = 3601;
inline constexpr double QUALITY_BASE_FACTOR = 1.0;
inline constexpr double QUALITY_LENIENT_FACTOR = 1.15;
inline constexpr std::int64_t DEBT_LIMIT = 30;  // the verdict comes above DEBT_LIMIT - 1

// Replaces any game with a fresh one. `ranked` is bit 0 of config.ranked.
void start_game(MatchQualityConfig config);
// Removes the game; frames reported afterwards change nothing.
void end_game();
// True only on the one frame of a ranked game at which the match must be terminated.
[[nodiscard]] bool on_frame(const FrameStats& stats);

}  // namespace match_quality
