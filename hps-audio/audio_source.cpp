/*
 * Bulk reading and duration for the decoded stream. read copies contiguous runs and jumps to the
 * loop start at the end, giving the same values and final position_ as repeated next_sample.
 */
#include "hps-audio/audio_source.h"

#include <algorithm>

namespace hps_audio {

std::size_t DecodedHpsAudioSource::read(std::span<float> out) {
    std::size_t written = 0;
    while (written < out.size()) {
        if (position_ >= samples_.size()) {
            // No loop, or a loop start at or past the end, ends the read short.
            if (!loop_start_ || *loop_start_ >= samples_.size()) break;
            position_ = *loop_start_;
        }
        const std::size_t n = std::min(out.size() - written, samples_.size() - position_);
        for (std::size_t i = 0; i < n; ++i) out[written + i] = static_cast<float>(samples_[position_ + i]) / 32767.0f;
        written += n;
        position_ += n;
    }
    return written;
}

std::optional<std::chrono::milliseconds> DecodedHpsAudioSource::total_duration() const {
    if (loop_start_) return std::nullopt;
    // The per-second sample count is a 32-bit product, as the stream's own fields are.
    const std::uint32_t per_second = channel_count_ * sample_rate_;
    if (per_second == 0) return std::nullopt;
    // Widened to 64 bits before multiplying by 1000; 999 samples at 32000 × 2 gives 999000 / 64000
    // = 15 ms, truncated.
    return std::chrono::milliseconds(std::uint64_t{samples_.size()} * 1000 / per_second);
}

}  // namespace hps_audio
