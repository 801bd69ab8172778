#pragma once
// PracticeOutput: the output record of one practice run, shared by its two output readers and
// its monitor: the open pelko.log and the last 40 output lines, behind one lock. It lives until
// its last holder lets go; the log file is closed then.
//
// pelko.log is capped per run: the line that brings the count of line bytes to the cap or past
// it is written whole, followed by "(log full; nothing more is written this run)", and later
// lines are no longer written (they still enter the last 40). The monitor's closing line is
// written whatever the count: one bounded line that says how the run ended.
//
// Threads: every method may be called from any thread. The lock is held only to write lines and
// update the ring, or to search the ring; no other lock is taken under it. A poisoned lock (a
// holder failed fatally) makes every method do nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.h"
#include "launcher/src/process.h"

namespace launcher {

inline constexpr std::size_t PRACTICE_LINES_KEPT = 40;
inline constexpr std::uint64_t PELKO_LOG_CAP = 64ull << 20;
inline constexpr std::string_view PELKO_LOG_FULL_NOTICE = "(log full; nothing more is written this run)\n";

class PracticeOutput {
public:
    explicit PracticeOutput(Fd log, std::uint64_t log_cap = PELKO_LOG_CAP);

    // Writes each line and a line feed to pelko.log (one write for the batch; a write failure is
    // ignored) and appends each line to the ring, dropping the oldest beyond 40. The lines are
    // moved from. Returns false when the lock is poisoned (the lines are dropped).
    bool store(std::span<std::string> lines);

    // Runs `search` over the ring (oldest first) under the lock; none when the lock is poisoned.
    [[nodiscard]] std::optional<std::string> search_lines(
        const std::function<std::optional<std::string>(const std::deque<std::string>&)>& search);

    // Writes `line` and a line feed to pelko.log, ignoring the cap; false when poisoned.
    bool write_closing_line(std::string_view line);

    // A copy of the ring, oldest first.
    [[nodiscard]] std::vector<std::string> recent_lines();

private:
    struct State {
        Fd log;
        std::uint64_t written = 0;
        bool full = false;
        std::deque<std::string> lines;
        std::string scratch;  // the batch being written; kept for its capacity
    };
    std::uint64_t log_cap_;
    common::PoisonMutex<State> state_;
};

}  // namespace launcher
