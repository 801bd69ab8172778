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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.h"
#include "launcher/src/practice/process.h"

namespace launcher {

inline constexpr std::size_t PRACTICE_LINES_KEPT = 40;
inline constexpr std::uint64_t PELKO_LOG_CAP = 64ull << 20;
inline constexpr std::string_view PELKO_LOG_FULL_NOTICE = "(log full; nothing more is written this run)\n";

// Lines on their way into PracticeOutput, kept as one text (each line followed by a line feed),
// so that a burst of output costs no allocation per line.
class LineBatch {
public:
    void add(std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
        ends_.push_back(text_.size());
    }
    void clear() {
        text_.clear();
        ends_.clear();
    }
    [[nodiscard]] bool empty() const { return ends_.empty(); }
    [[nodiscard]] std::size_t size() const { return ends_.size(); }
    [[nodiscard]] std::size_t bytes() const { return text_.size(); }
    // Line `i` without its line feed.
    [[nodiscard]] std::string_view line(std::size_t i) const {
        std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - 1 - begin);
    }
    // The first `n` lines with their line feeds.
    [[nodiscard]] std::string_view head(std::size_t n) const {
        return std::string_view(text_).substr(0, n == 0 ? 0 : ends_[n - 1]);
    }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

class PracticeOutput {
public:
    explicit PracticeOutput(Fd log, std::uint64_t log_cap = PELKO_LOG_CAP);

    // Writes the batch to pelko.log (one write; a write failure is ignored) and appends each line
    // to the ring, dropping the oldest beyond 40. Returns false when the lock is poisoned (the
    // lines are dropped).
    bool store(const LineBatch& batch);

    // Runs `search` over the ring (oldest first) under the lock; none when the lock is poisoned.
    [[nodiscard]] std::optional<std::string> search_lines(
        const std::function<std::optional<std::string>(std::span<const std::string_view>)>& search);

    // Writes `line` and a line feed to pelko.log, ignoring the cap; false when poisoned.
    bool write_closing_line(std::string_view line);

    // A copy of the ring, oldest first.
    [[nodiscard]] std::vector<std::string> recent_lines();

private:
    // The last lines; slots are reused, so a long run allocates nothing here once warm.
    class Ring {
    public:
        void push(std::string_view line);
        [[nodiscard]] std::vector<std::string_view> oldest_first() const;

    private:
        std::array<std::string, PRACTICE_LINES_KEPT> slots_;
        std::size_t next_ = 0;
        std::size_t count_ = 0;
    };
    struct State {
        Fd log;
        std::uint64_t written = 0;
        bool full = false;
        Ring lines;
    };
    std::uint64_t log_cap_;
    common::PoisonMutex<State> state_;
};

}  // namespace launcher
