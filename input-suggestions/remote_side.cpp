// The remote side: the remote players' suggestions and real inputs, and the predictions.
#include <mutex>

#include "dolphin/log.h"
#include "input-suggestions/input_suggestions.h"
#include "input-suggestions/state.h"

namespace input_suggestions {

// `index` selects among the remote records, which skip the local port. An unknown index or no
// running game drops the message.
void on_remote_suggestion(std::uint8_t index, std::int32_t frame, std::uint32_t sequence, const GameInput& input) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game) return;
    if (RemoteSuggestions* remote = sh.game->remote(index)) remote->on_suggestion(frame, sequence, input);
}

void on_remote_input(std::uint8_t index, std::int32_t frame, const GameInput& input) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game) return;
    RemoteSuggestions* remote = sh.game->remote(index);
    // on_real_input is true only on the input that makes the player ignored, so this error is
    // logged once per game unless reset_remote clears the record.
    if (!remote || !remote->on_real_input(frame, input)) return;
    // 1-based for the log.
    const int player = int{remote->port()} + 1;
    logging::error(logging::GLISSO_EXT_ONLINE,
                   logging::message("[InputSuggestions] Ignoring P{}'s suggestions for the rest of the game from frame "
                                    "{}: they kept disagreeing with their real inputs",
                                    player, frame));
}

void reset_remote(std::uint8_t index) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game) return;
    if (RemoteSuggestions* remote = sh.game->remote(index)) remote->reset();
}

// Every slot starts as a copy of `given` and is returned so without a game, when copies_only, when
// disabled, or for an unknown index. Otherwise fill overwrites the slots that have a suggestion
// with tag 0.
PredictionSlots fill_predictions(std::uint8_t index, std::int32_t frame, bool copies_only, const PredictionInput& given) {
    PredictionSlots slots;
    slots.fill(given);
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game || copies_only || !sh.game->enabled) return slots;
    if (const RemoteSuggestions* remote = sh.game->remote(index)) remote->fill(frame, slots);
    return slots;
}

}  // namespace input_suggestions
