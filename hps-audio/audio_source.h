#pragma once
// A decoded HPS stream as the audio output plays it: interleaved 16-bit samples (left, right)
// handed out one by one as floats, repeating from the loop point without end when the stream
// loops.
//
// Threads: built on the player's thread, then read only by the audio output's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace hps_audio {

enum class SeekError : std::uint8_t { NotSupported };

class DecodedHpsAudioSource {
public:
    DecodedHpsAudioSource(std::vector<std::int16_t> samples, std::optional<std::size_t> loop_start,
                          std::uint32_t sample_rate, std::uint32_t channel_count)
        : samples_(std::move(samples)), loop_start_(loop_start), sample_rate_(sample_rate), channel_count_(channel_count) {}

    // The next sample ÷ 32767 (so -32768 plays a little below -1.0), or nothing once a stream
    // without a loop has ended. A loop point at or past the end ends the source too.
    [[nodiscard]] std::optional<float> next_sample() {
        if (position_ >= samples_.size()) {
            if (!loop_start_ || *loop_start_ >= samples_.size()) return std::nullopt;
            position_ = *loop_start_;
        }
        return static_cast<float>(samples_[position_++]) / 32767.0f;
    }

    // Fills `out` as repeated next_sample() would; returns how many were written (fewer only at
    // the end of a stream without a loop).
    std::size_t read(std::span<float> out);

    [[nodiscard]] std::uint32_t channel_count() const { return channel_count_; }
    [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }
    // Nothing for a looping stream, and for a rate or channel count of 0.
    [[nodiscard]] std::optional<std::chrono::milliseconds> total_duration() const;
    // Seeking is not offered.
    [[nodiscard]] std::expected<void, SeekError> try_seek(std::chrono::milliseconds) const {
        return std::unexpected(SeekError::NotSupported);
    }

    [[nodiscard]] const std::vector<std::int16_t>& samples() const { return samples_; }
    // The samples' buffer, for the next song's decoding to reuse; this source is then empty.
    [[nodiscard]] std::vector<std::int16_t> take_samples() && {
        position_ = 0;
        loop_start_.reset();
        return std::move(samples_);
    }
    [[nodiscard]] std::optional<std::size_t> loop_start() const { return loop_start_; }
    [[nodiscard]] std::size_t position() const { return position_; }

private:
    std::vector<std::int16_t> samples_;
    std::optional<std::size_t> loop_start_;
    std::size_t position_ = 0;
    std::uint32_t sample_rate_;
    std::uint32_t channel_count_;
};

}  // namespace hps_audio
