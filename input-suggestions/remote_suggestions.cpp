#include "input-suggestions/remote_suggestions.h"

#include "input-suggestions/controller_input.h"

namespace input_suggestions {
namespace {

// The buttons the scoring compares: A, B, X, Y, Start in byte 0; d-pad, Z, R, L in byte 1.
std::uint16_t scored_buttons(const GameInput& a, const GameInput& b) {
    return static_cast<std::uint16_t>(((a.buttons_low ^ b.buttons_low) & 0x7F) << 8 |
                                      ((a.buttons_high ^ b.buttons_high) & 0x1F));
}

// Of two qualifying entries, `candidate` (the newer) wins on a greater or equal sequence.
bool replaces(const SuggestionEntry* best, const SuggestionEntry& candidate) {
    return best == nullptr || candidate.sequence >= best->sequence;
}

}  // namespace

void RemoteSuggestions::push(const SuggestionEntry& entry) {
    if (count_ == RING_CAPACITY) {
        head_ = (head_ + 1) % RING_CAPACITY;
        --count_;
    }
    ring_[(head_ + count_) % RING_CAPACITY] = entry;
    ++count_;
}

void RemoteSuggestions::on_suggestion(std::int32_t frame, std::uint32_t sequence, const GameInput& input) {
    const std::int64_t last = last_real_ ? last_real_->frame : 0;
    if (frame <= last || frame > last + SUGGESTION_HORIZON || ignored_) return;
    push(SuggestionEntry{input, frame, sequence});
}

bool RemoteSuggestions::on_real_input(std::int32_t frame, const GameInput& input) {
    if (last_real_ && frame <= last_real_->frame) return false;
    const std::optional<RealInput> prev = last_real_;
    last_real_ = RealInput{frame, input};
    if (score_ > 0) --score_;

    // One pass over the ring finds the best suggestion for exactly this frame (what
    // best_in(frame - 1, frame) gives) and prunes every entry up to this frame, keeping the order
    // of the rest. The entries it finds are pruned themselves, so it is copied out first.
    std::optional<SuggestionEntry> s;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const SuggestionEntry& entry = at(i);
        if (entry.frame > frame) {
            if (kept != i) ring_[(head_ + kept) % RING_CAPACITY] = entry;
            ++kept;
        } else if (entry.frame == frame && (!s || entry.sequence >= s->sequence)) {
            s = entry;
        }
    }
    count_ = kept;

    if (s && prev && std::int64_t{prev->frame} == std::int64_t{frame} - 1) {
        const std::uint16_t g = scored_buttons(input, s->input);
        const std::uint16_t h = scored_buttons(input, prev->input);
        if ((g & ~h) != 0) {
            // The suggestion had a button wrong where the real input did not even change.
            score_ += WRONG_BUTTON_PENALTY;
        } else if (g == h && input_distance(input, s->input) > input_distance(input, prev->input)) {
            // The suggestion was no better than repeating the previous input.
            score_ += STALE_SUGGESTION_PENALTY;
        }
    }

    if (ignored_) return false;
    if (score_ > IGNORE_ABOVE_SCORE) {
        ignored_ = true;
        clear();
        return true;
    }
    return false;
}

std::optional<SuggestionEntry> RemoteSuggestions::best_in(std::int64_t lo, std::int64_t hi) const {
    const SuggestionEntry* best = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
        const SuggestionEntry& entry = at(i);
        if (entry.frame > lo && entry.frame <= hi && replaces(best, entry)) best = &entry;
    }
    if (!best) return std::nullopt;
    return *best;
}

void RemoteSuggestions::fill(std::int32_t frame, PredictionSlots& slots) const {
    // The best entry for each exact offset 1..7, then carried forward: slot k takes the best of
    // offsets 1..k, which is best_in(frame, frame + k) without seven passes over the ring. Ties of
    // sequence go to the entry stored later, so each keeps its position in the ring.
    struct Best {
        const SuggestionEntry* entry = nullptr;
        std::size_t position = 0;
    };
    std::array<Best, PREDICTION_SLOTS> exact{};
    for (std::size_t i = 0; i < count_; ++i) {
        const SuggestionEntry& entry = at(i);
        const std::int64_t offset = std::int64_t{entry.frame} - std::int64_t{frame};
        if (offset < 1 || offset > PREDICTION_SLOTS) continue;
        Best& b = exact[static_cast<std::size_t>(offset - 1)];
        if (replaces(b.entry, entry)) b = Best{&entry, i};
    }
    Best running;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const Best& b = exact[k];
        if (b.entry && (!running.entry || b.entry->sequence > running.entry->sequence ||
                        (b.entry->sequence == running.entry->sequence && b.position > running.position))) {
            running = b;
        }
        if (running.entry) slots[k] = PredictionInput{running.entry->input, 0};
    }
}

void RemoteSuggestions::reset() {
    clear();
    last_real_.reset();
    score_ = 0;
    ignored_ = false;
}

}  // namespace input_suggestions
