#pragma once
// Input suggestions during an online game.
//
// Local side: the emulator reports every local frame (the committed input, or a controller poll)
// and, when the local controller is read through a GameCube adapter, every raw adapter report. A
// new local input that differs enough from the last one becomes a suggestion: the input marked for
// frame + delay and numbered, which the emulator sends ahead to the remote players.
//
// Remote side: the emulator hands over each remote player's suggestions and real inputs; when it
// must predict a remote player it asks for seven prediction slots, which the player's best
// suggestions fill. A player whose suggestions keep disagreeing with the real inputs that follow is
// ignored for the rest of the game.
//
// Threads: one process-wide state behind one lock, taken by every call for its whole work; the
// emulator's emulation and adapter threads may call at once. A call that failed while holding the
// lock leaves the state as it was, and later calls go on with it (the lock is never poisoned).
// Log lines are written while the lock is held (all but the start's): the emulator's log function
// must not call back into these calls.
//
// Cost: start_game allocates the remote records; nothing else allocates or blocks beyond the lock.

#include <cstddef>
#include <cstdint>

#include "ffi/glisso_extensions.h"
#include "input-suggestions/remote_suggestions.h"

namespace input_suggestions {

// Local frames below this never give a suggestion.
inline constexpr std::int32_t FIRST_SUGGESTED_FRAME = 78;
inline constexpr std::size_t ADAPTER_PORTS = 4;
inline constexpr std::size_t ADAPTER_BLOCK_SIZE = 9;

// Logs the start, then replaces any game with a fresh one.
void start_game(const InputSuggestionsConfig& config);
void end_game();

[[nodiscard]] Suggestion on_local_frame(const LocalFrameInfo& info);
// `port_poll_times` holds one time per adapter port; `report` is `len` bytes (byte 0 is not read).
[[nodiscard]] Suggestion on_adapter_report(const std::uint64_t* port_poll_times, const std::uint8_t* report,
                                           std::size_t len);

void on_remote_suggestion(std::uint8_t index, std::int32_t frame, std::uint32_t sequence, const GameInput& input);
void on_remote_input(std::uint8_t index, std::int32_t frame, const GameInput& input);
void reset_remote(std::uint8_t index);
// Seven copies of `given`, then, unless `copies_only`, the game's feature is off or there is no
// such player, slot k (predicting frame + k) from the player's best suggestion up to frame + k.
[[nodiscard]] PredictionSlots fill_predictions(std::uint8_t index, std::int32_t frame, bool copies_only,
                                               const PredictionInput& given);

}  // namespace input_suggestions
