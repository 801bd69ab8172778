/*
 * Each method locks through try_lock_unpoisoned and gives up with false, none or an empty list
 * when that yields nothing. Otherwise store builds the whole batch in the reused scratch string,
 * counts line bytes toward the cap, and hands it to write_all once. search_lines and recent_lines
 * only read the ring that store fills.
 */
#include "launcher/src/practice_output.h"

namespace launcher {

PracticeOutput::PracticeOutput(Fd log, std::uint64_t log_cap) : log_cap_(log_cap) {
    state_.lock()->log = std::move(log);
}

bool PracticeOutput::store(std::span<std::string> lines) {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return false;
    State& s = **guard;
    s.scratch.clear();
    for (std::string& line : lines) {
        if (!s.full) {
            s.scratch.append(line);
            s.scratch.push_back('\n');
            s.written += line.size() + 1;
            // With a cap of 10, the lines "abcd" and "efghi" count 5 and then 11, so both are
            // written whole and the notice follows the second; a third line then only enters the
            // ring.
            if (s.written >= log_cap_) {
                s.scratch.append(PELKO_LOG_FULL_NOTICE);
                s.full = true;
            }
        }
        s.lines.push_back(std::move(line));
        // Each push is followed by at most one pop, so the ring never holds more than
        // PRACTICE_LINES_KEPT lines.
        if (s.lines.size() > PRACTICE_LINES_KEPT) s.lines.pop_front();
    }
    if (!s.scratch.empty() && s.log.valid()) (void)common::write_all(s.log.get(), s.scratch);
    // A burst of long lines must not leave a large buffer behind for the rest of the run.
    if (s.scratch.capacity() > (256u << 10)) std::string().swap(s.scratch);
    return true;
}

std::optional<std::string> PracticeOutput::search_lines(
    const std::function<std::optional<std::string>(const std::deque<std::string>&)>& search) {
    auto guard = state_.try_lock_unpoisoned();
    if (!guard) return std::nullopt;
    return search((*guard)->lines);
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
    return {(*guard)->lines.begin(), (*guard)->lines.end()};
}

}  // namespace launcher
