#pragma once
// What the library keeps of one remote player during a game: the suggestions received from that
// player (a ring of at most 512, oldest first), the player's latest real input, and a score of how
// often the suggestions disagreed with the real inputs that followed. A player whose score passes
// 3000 is ignored for the rest of the game: its suggestions are no longer stored.
//
// Frames are signed 32-bit; windows around them are computed in 64 bits, so a window at either end
// of the range neither wraps nor overflows.
//
// Not thread-safe: the records live in the input-suggestion state, under its lock. Nothing here
// allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ffi/glisso_extensions.h"

namespace input_suggestions {

inline constexpr std::size_t RING_CAPACITY = 512;
inline constexpr std::int64_t SUGGESTION_HORIZON = 120;  // frames after the latest real input
inline constexpr std::uint32_t IGNORE_ABOVE_SCORE = 3000;
inline constexpr std::uint32_t WRONG_BUTTON_PENALTY = 600;
inline constexpr std::uint32_t STALE_SUGGESTION_PENALTY = 200;
inline constexpr int PREDICTION_SLOTS = GLSRX_PREDICTION_SLOTS;

struct SuggestionEntry {
    GameInput input;
    std::int32_t frame;
    std::uint32_t sequence;
};

struct RealInput {
    std::int32_t frame;
    GameInput input;
};

using PredictionSlots = std::array<PredictionInput, PREDICTION_SLOTS>;

class RemoteSuggestions {
public:
    explicit RemoteSuggestions(std::uint8_t port) : port_(port) {}

    // Stores a suggestion for a frame within the 120 frames after the latest real input (after
    // frame 0 before any), unless the player is ignored; a full ring drops its oldest entry.
    void on_suggestion(std::int32_t frame, std::uint32_t sequence, const GameInput& input);

    // Takes a real input (only one for a frame after the latest), scores the suggestion made for
    // exactly this frame and prunes the ring to later frames. True only when this input makes the
    // player ignored.
    [[nodiscard]] bool on_real_input(std::int32_t frame, const GameInput& input);

    // Of the entries with lo < frame <= hi, the one with the greatest sequence; the newer of equals.
    [[nodiscard]] std::optional<SuggestionEntry> best_in(std::int64_t lo, std::int64_t hi) const;

    // Slot k (0-based) becomes the input of best_in(frame, frame + k + 1) with tag 0 where there is
    // one; other slots are left as they are. One pass over the ring.
    void fill(std::int32_t frame, PredictionSlots& slots) const;

    // Fresh: no suggestions, no real input, score 0, not ignored; the port stays.
    void reset();

    [[nodiscard]] std::uint8_t port() const { return port_; }
    [[nodiscard]] std::uint32_t score() const { return score_; }
    [[nodiscard]] bool ignored() const { return ignored_; }
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] const std::optional<RealInput>& last_real() const { return last_real_; }
    // The i-th entry from the oldest.
    [[nodiscard]] const SuggestionEntry& at(std::size_t i) const { return ring_[(head_ + i) % RING_CAPACITY]; }

private:
    void push(const SuggestionEntry& entry);
    void clear() { head_ = count_ = 0; }

    std::array<SuggestionEntry, RING_CAPACITY> ring_;  // only the `count_` entries from `head_` are ever read
    std::size_t head_ = 0;  // index of the oldest entry
    std::size_t count_ = 0;
    std::optional<RealInput> last_real_;
    std::uint32_t score_ = 0;
    bool ignored_ = false;
    std::uint8_t port_;
};

}  // namespace input_suggestions
