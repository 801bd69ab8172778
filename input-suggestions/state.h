#pragma once
// The process-wide input-suggestion state and its lock, shared by the local and the remote side.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ffi/glisso_extensions.h"
#include "input-suggestions/controller_input.h"
#include "input-suggestions/remote_suggestions.h"

namespace input_suggestions {

struct PendingBlock {
    std::uint64_t time;
    AdapterPortBlock block;
};

// One running game.
struct InputSuggestionsState {
    std::optional<std::uint64_t> local_poll_time;
    std::optional<PendingBlock> pending_block;
    std::vector<RemoteSuggestions> remotes;
    std::optional<ControllerOrigin> origin;
    std::int32_t current_frame = 1;
    std::uint32_t sequence = 0;
    bool enabled = false;
    bool source_is_adapter = false;
    std::uint8_t local_port = 0;
    std::uint8_t remote_player_count = 0;
    std::uint8_t delay = 0;
    std::uint8_t source_port = 0;
    bool adapter_mode = false;
    std::optional<GameInput> reference_input;

    [[nodiscard]] RemoteSuggestions* remote(std::uint8_t index) {
        return index < remotes.size() ? &remotes[index] : nullptr;
    }
};

struct Shared {
    std::mutex mutex;
    std::optional<InputSuggestionsState> game;  // empty: no game
};

// Created on first use, never destroyed.
Shared& shared();

}  // namespace input_suggestions
