#pragma once
// A small DSP-ADPCM encoder for test fixtures.
//
// The coefficient set holds the channel's best second-order predictor (least squares over the
// whole signal) and seven fixed ones; every frame tries each pair with each scale and keeps the
// one whose decoded samples are nearest to the input, simulating the decoder bit for bit, so the
// recorded history of every block is exactly what the decoder will have there.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace music_fixtures {

struct Coefficients {
    std::array<std::array<std::int16_t, 2>, 8> pairs{};
};

struct EncodedFrame {
    std::array<std::uint8_t, 8> bytes{};
};

// The state between frames: the last two decoded samples.
struct DecoderState {
    std::int16_t hist1 = 0;
    std::int16_t hist2 = 0;
};

// The coefficients the encoder uses for `pcm`.
[[nodiscard]] Coefficients coefficients_for(std::span<const std::int16_t> pcm);

struct FrameEncoding {
    EncodedFrame frame;
    std::array<std::int16_t, 14> decoded{};  // what a decoder gives for it, bit for bit
};

// Encodes 14 samples (fewer are padded with zeros) from `state`, which moves on as the decoder's would.
[[nodiscard]] FrameEncoding encode_frame(std::span<const std::int16_t> samples, const Coefficients& coefficients,
                                         DecoderState& state);

// Signal-to-noise ratio in dB of `decoded` against `original` (over their common length).
[[nodiscard]] double snr_db(std::span<const std::int16_t> original, std::span<const std::int16_t> decoded);

// A sine of `frequency` Hz at `rate`, amplitude `amplitude` (of 32767), `count` samples.
[[nodiscard]] std::vector<std::int16_t> sine(double frequency, std::uint32_t rate, double amplitude, std::size_t count);

}  // namespace music_fixtures
