// The game's start and end and the local side: which local inputs become suggestions.
#include <cstring>
#include <utility>

#include "dolphin/log.h"
#include "input-suggestions/input_suggestions.h"
#include "input-suggestions/state.h"

namespace input_suggestions {
namespace {

// Zeroes every byte of the Suggestion, so `present` is 0; each early return in this file hands
// back this value as "no suggestion".
Suggestion none() {
    Suggestion s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// The next suggestion when `candidate` differs enough from the reference; called under the lock.
Suggestion emit_suggestion(InputSuggestionsState& g, const GameInput& candidate) {
    // The emitted frame is current_frame + delay. With delay 2, any current frame below
    // FIRST_SUGGESTED_FRAME - 2 gives nothing, so no suggestion ever names a frame before
    // FIRST_SUGGESTED_FRAME.
    if (g.current_frame < FIRST_SUGGESTED_FRAME - g.delay) return none();
    // Nothing is sent until a non-poll frame has set a reference input. An input equal enough to
    // the reference is not sent again.
    if (!g.reference_input || !inputs_differ(*g.reference_input, candidate)) return none();
    // The sequence rises only when a suggestion is emitted. The candidate then becomes the
    // reference, so a repeat of it is suppressed.
    ++g.sequence;
    g.reference_input = candidate;
    Suggestion s = none();
    s.present = 1;
    // The frame wraps like the game's own 32-bit frame counter.
    s.frame = static_cast<std::int32_t>(static_cast<std::uint32_t>(g.current_frame) + g.delay);
    s.sequence = g.sequence;
    s.input = candidate;
    return s;
}

// adapter_mode is set once at start_game. The origin and poll time are learned from
// on_local_frame, so no adapter report can yield a suggestion before a local frame has supplied
// both.
bool ready_to_suggest(const InputSuggestionsState& g) {
    return g.adapter_mode && g.origin.has_value() && g.local_poll_time.has_value();
}

}  // namespace

// A function-local static is initialised once even when first called from several threads at the
// same time.
Shared& shared() {
    static Shared* const instance = new Shared;
    return *instance;
}

void start_game(const InputSuggestionsConfig& config) {
    InputSuggestionsState fresh;
    fresh.enabled = config.enabled != 0;
    fresh.source_is_adapter = config.source_is_adapter != 0;
    fresh.local_port = config.local_port;
    fresh.remote_player_count = config.remote_player_count;
    fresh.delay = config.delay;
    fresh.source_port = config.source_port;
    // Suggestions are only ever produced from an adapter source, and only when enabled.
    fresh.adapter_mode = fresh.enabled && fresh.source_is_adapter;
    fresh.remotes.reserve(config.remote_player_count);
    for (int i = 0; i < config.remote_player_count; ++i) {
        // Remote players take the ports other than the local player's, in order.
        fresh.remotes.emplace_back(static_cast<std::uint8_t>(i < config.local_port ? i : i + 1));
    }

    // The log shows the port 1-based, so source_port 0 is logged as 1.
    const int source_port = int{config.source_port} + 1;
    logging::info(logging::GLISSO_EXT_ONLINE, "[InputSuggestions] Game started", logging::field("enabled", fresh.enabled),
                  logging::field("delay", fresh.delay), logging::field("source_port", source_port),
                  logging::field("source_is_adapter", fresh.source_is_adapter));

    std::optional<InputSuggestionsState> previous;
    {
        Shared& sh = shared();
        const std::lock_guard lock(sh.mutex);
        previous = std::exchange(sh.game, std::move(fresh));
    }
    // The old game's records are released outside the lock.
}

void end_game() {
    // Because `previous` is declared before the lock, the lock is released first and the old
    // game's state is destroyed after it.
    std::optional<InputSuggestionsState> previous;
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    previous = std::exchange(sh.game, std::nullopt);
}

Suggestion on_local_frame(const LocalFrameInfo& info) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game) return none();
    InputSuggestionsState& g = *sh.game;

    // Only the exact value 1 counts. Otherwise the last known origin stays.
    if (info.origin_present == 1) g.origin = info.origin;
    if (info.has_poll_time != 0) g.local_poll_time = info.poll_time;

    std::optional<GameInput> candidate;
    // On a poll frame the local input is the candidate for this frame.
    if (info.is_poll == 1) {
        g.current_frame = info.frame;
        candidate = info.input;
    } else {
        // On a non-poll frame the game is ahead by extra_frames + 1, with 32-bit wrap: frame 100
        // with 2 extra frames gives 103. Its input becomes the reference and is not suggested.
        g.current_frame =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(info.frame) + info.extra_frames + 1u);
        g.reference_input = info.input;
    }

    // An adapter block that arrived ahead of its local frame is decoded by the frame of its time.
    if (const std::optional<PendingBlock> pending = std::exchange(g.pending_block, std::nullopt);
        pending && g.local_poll_time) {
        // The pending block is taken out, so it is dropped unless put back here. A block later
        // than the local poll time waits again, one at its exact time replaces the local candidate
        // once decoded, and an earlier one is discarded.
        if (pending->time > *g.local_poll_time) {
            g.pending_block = pending;
        } else if (pending->time == *g.local_poll_time && g.origin) {
            if (const auto decoded = adapter_block_to_input(pending->block, *g.origin)) candidate = decoded;
        }
    }

    // A poll time or origin that is still unknown stops here even with a candidate.
    if (!candidate || !ready_to_suggest(g)) return none();
    return emit_suggestion(g, *candidate);
}

Suggestion on_adapter_report(const std::uint64_t* port_poll_times, const std::uint8_t* report, std::size_t len) {
    Shared& sh = shared();
    const std::lock_guard lock(sh.mutex);
    if (!sh.game) return none();
    InputSuggestionsState& g = *sh.game;
    if (!ready_to_suggest(g)) return none();

    const std::size_t p = g.source_port;
    // Byte 0 of the report is skipped, and port p's block starts at 1 + ADAPTER_BLOCK_SIZE * p, so
    // the length must reach its end. The port bound also keeps the port_poll_times index in range.
    if (len < ADAPTER_BLOCK_SIZE * p + ADAPTER_BLOCK_SIZE + 1 || p >= ADAPTER_PORTS) return none();
    AdapterPortBlock block;
    std::memcpy(&block, report + 1 + ADAPTER_BLOCK_SIZE * p, sizeof block);
    const std::uint64_t t = port_poll_times[p];

    if (t < *g.local_poll_time) return none();  // older than the local frame: of no use any more
    // Only one block waits at a time; a newer report overwrites it. on_local_frame decodes it once
    // the local poll time reaches t.
    if (t > *g.local_poll_time) {
        g.pending_block = PendingBlock{t, block};
        return none();
    }
    const std::optional<GameInput> decoded = adapter_block_to_input(block, *g.origin);
    if (!decoded) return none();
    return emit_suggestion(g, *decoded);
}

}  // namespace input_suggestions
