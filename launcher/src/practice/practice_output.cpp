/*
 * Implements the shared output record. store writes each batch to pelko.log until the byte cap is
 * reached and feeds the 40-line ring. search_lines, recent_lines and write_closing_line read or
 * append under the same poison-aware lock, and every method returns early when try_lock_unpoisoned
 * yields nothing. The ring is a fixed array of reused strings, and its order is rebuilt from next_
 * and count_.
 */
#include "launcher/src/practice/practice_output.h"

namespace launcher {

void PracticeOutput::Ring::push(std::string_view line) {
    std::string& slot = slots_[next_];
    slot.assign(line);
    // A burst of long lines must not keep large buffers for the rest of the run.
    if (slot.capacity() > 4096 && slot.size() <= 4096) slot.shrink_to_fit();
    next_ = (next_ + 1) % slots_.size();
    if (count_ < slots_.size()) ++count_;
}

std::vector<std::string_view> PracticeOutput::Ring::oldest_first() const {
    std::vector<std::string_view> out;
    out.reserve(count_);
    // Adding slots_.size() before subtracting keeps the unsigned result from wrapping. With next_
    // = 5 and count_ = 40 the oldest is slot 5; with next_ = 3 and count_ = 3 it is slot 0.
    std::size_t first = (next_ + slots_.size() - count_) % slots_.size();
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back(slots_[(first + i) % slots_.size()]);
    return out;
}

PracticeOutput::PracticeOutput(Fd log, std::uint64_t log_cap) : log_cap_(log_cap) {
    state_.lock()->log = std::move(log);
}

bool PracticeOutput::store(const LineBatch& batch) {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return false;
    State& s = **guard;
    if (!s.full && s.log.valid()) {
        // The test is strictly below, so a batch that brings written exactly to the cap takes the
        // else branch and gets the notice.
        if (s.written + batch.bytes() < log_cap_) {
            (void)common::write_all(s.log.get(), batch.head(batch.size()));
            s.written += batch.bytes();
        } else {
            // The line that reaches the cap is the last one written, followed by the notice.
            std::size_t n = 0;
            while (s.written + batch.head(n).size() < log_cap_) ++n;
            std::string last(batch.head(n));
            last.append(PELKO_LOG_FULL_NOTICE);
            (void)common::write_all(s.log.get(), last);
            s.written += batch.head(n).size();
            // From here on store never writes to the log; only write_closing_line still does.
            s.full = true;
        }
    }
    // Only the last 40 lines of a large batch are pushed, since earlier ones would be overwritten
    // in the ring anyway.
    std::size_t from = batch.size() > PRACTICE_LINES_KEPT ? batch.size() - PRACTICE_LINES_KEPT : 0;
    for (std::size_t i = from; i < batch.size(); ++i) s.lines.push(batch.line(i));
    return true;
}

std::optional<std::string> PracticeOutput::search_lines(
    const std::function<std::optional<std::string>(std::span<const std::string_view>)>& search) {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return std::nullopt;
    // The views point into the ring's slots and are valid only under the lock, so search must copy
    // whatever it returns.
    return search((*guard)->lines.oldest_first());
}

bool PracticeOutput::write_closing_line(std::string_view line) {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return false;
    std::string bytes(line);
    bytes.push_back('\n');
    if ((*guard)->log.valid()) (void)common::write_all((*guard)->log.get(), bytes);
    return true;
}

std::vector<std::string> PracticeOutput::recent_lines() {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return {};
    auto lines = (*guard)->lines.oldest_first();
    // Copies the strings so the caller keeps them after the lock is released.
    return {lines.begin(), lines.end()};
}

}  // namespace launcher
