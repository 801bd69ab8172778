// The input-suggestion exports: one process-wide game, no device handle. Records are read as the
// emulator laid them out; pointers are tested for null only where the interface allows null.
#include <cstring>

#include "ffi/boundary.h"
#include "ffi/glisso_extensions.h"
#include "input-suggestions/input_suggestions.h"

namespace {

// The all-zero Suggestion given when the adapter report cannot be read. memset clears any padding
// as well as the fields.
Suggestion no_suggestion() {
    Suggestion s;
    std::memset(&s, 0, sizeof s);
    return s;
}

}  // namespace

// config is dereferenced without a null test. The game started here is process-wide until
// glsrx_input_suggestions_end_game.
extern "C" GLSRX_API void glsrx_input_suggestions_start_game(const InputSuggestionsConfig* config) noexcept {
    ffi::guarded([&] { input_suggestions::start_game(*config); });
}

extern "C" GLSRX_API void glsrx_input_suggestions_end_game(void) noexcept {
    ffi::guarded([] { input_suggestions::end_game(); });
}

// info must be non-null. The suggestion is returned by value, so the caller keeps no pointer into
// the library.
extern "C" GLSRX_API Suggestion glsrx_input_suggestions_on_local_frame(const LocalFrameInfo* info) noexcept {
    return ffi::guarded([&] { return input_suggestions::on_local_frame(*info); });
}

extern "C" GLSRX_API Suggestion glsrx_input_suggestions_on_adapter_report(const uint64_t* port_poll_times,
                                                                           const uint8_t* report, size_t len) noexcept {
    return ffi::guarded([&] {
        // If either pointer is null, the zero suggestion is returned and nothing is read. len is
        // passed on unchecked.
        if (port_poll_times == nullptr || report == nullptr) return no_suggestion();
        return input_suggestions::on_adapter_report(port_poll_times, report, len);
    });
}

extern "C" GLSRX_API void glsrx_input_suggestions_on_remote_suggestion(uint8_t index, int32_t frame, uint32_t sequence,
                                                                       const GameInput* input) noexcept {
    ffi::guarded([&] {
        // A null input is dropped without any effect.
        if (input != nullptr) input_suggestions::on_remote_suggestion(index, frame, sequence, *input);
    });
}

extern "C" GLSRX_API void glsrx_input_suggestions_on_remote_input(uint8_t index, int32_t frame,
                                                                  const GameInput* input) noexcept {
    ffi::guarded([&] {
        if (input != nullptr) input_suggestions::on_remote_input(index, frame, *input);
    });
}

extern "C" GLSRX_API void glsrx_input_suggestions_reset_remote(uint8_t index) noexcept {
    ffi::guarded([&] { input_suggestions::reset_remote(index); });
}

extern "C" GLSRX_API void glsrx_input_suggestions_fill_predictions(uint8_t index, int32_t frame, uint32_t copies_only,
                                                                   const PredictionInput* given, void* out,
                                                                   size_t out_len) noexcept {
    ffi::guarded([&] {
        // When any check fails, nothing is written, and `out` keeps whatever the caller had in it.
        if (given == nullptr || out == nullptr || out_len < GLSRX_PREDICTION_BYTES) return;
        // Only the low byte of the flag is the emulator's.
        const bool only_copies = (copies_only & 0xFFu) != 0;
        const auto slots = input_suggestions::fill_predictions(index, frame, only_copies, *given);
        // Ties the returned array's size to the C constant, so the memcpy fills exactly the length
        // checked above.
        static_assert(sizeof slots == GLSRX_PREDICTION_BYTES);
        std::memcpy(out, slots.data(), sizeof slots);
    });
}
