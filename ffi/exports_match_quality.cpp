// The match-quality exports: one process-wide game, no device handle.
#include "ffi/boundary.h"
#include "ffi/glisso_extensions.h"
#include "match-quality/match_quality.h"

extern "C" GLSRX_API void glsrx_match_quality_start_game(MatchQualityConfig config) noexcept {
    ffi::guarded([&] { match_quality::start_game(config); });
}

extern "C" GLSRX_API void glsrx_match_quality_end_game(void) noexcept {
    ffi::guarded([] { match_quality::end_game(); });
}

// The record is read as the emulator laid it out; a null pointer is the caller's fault and is not
// tested, as for every record argument.
extern "C" GLSRX_API uint8_t glsrx_match_quality_on_frame(const FrameStats* stats) noexcept {
    return ffi::guarded([&] { return static_cast<uint8_t>(match_quality::on_frame(*stats) ? 1 : 0); });
}
