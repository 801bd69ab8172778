#pragma once
// Writes HPS streams for tests: the header, both channels' coefficients and the blocks, each
// pointing at the one after it unless a test says otherwise. `encode_song` encodes two PCM
// channels into a whole stream and says what a correct decoder must give back.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "testing/music/adpcm_encoder.h"

namespace music_fixtures {

struct HpsBlockSpec {
    std::vector<EncodedFrame> frames;  // the first half for channel 0, the rest for channel 1
    std::array<std::int16_t, 2> left_history{};   // hist1, hist2
    std::array<std::int16_t, 2> right_history{};
    std::optional<std::uint32_t> next_offset;  // default: the block after it; the last: loop target or 0
    std::optional<std::uint32_t> data_length;  // default: 8 × frames
};

struct HpsSpec {
    std::uint32_t sample_rate = 32000;
    std::uint32_t channel_count = 2;
    std::array<Coefficients, 2> coefficients{};
    std::vector<HpsBlockSpec> blocks;
    std::optional<std::size_t> loop_to_block;  // where the last block points by default
    std::vector<std::uint8_t> trailing;        // bytes after the last block
};

// Stream offset of block `index` (blocks are written back to back from 0x80).
[[nodiscard]] std::uint32_t block_offset(const HpsSpec& spec, std::size_t index);

[[nodiscard]] std::vector<std::uint8_t> write_hps(const HpsSpec& spec);

// A frame with header `header` and the 14 nibbles given (-8..7).
[[nodiscard]] EncodedFrame raw_frame(std::uint8_t header, std::array<int, 14> nibbles = {});

struct EncodedSong {
    std::vector<std::uint8_t> hps;
    std::vector<std::int16_t> expected;  // interleaved, what the decoder must give
    std::size_t expected_loop_start = 0; // interleaved sample index of the loop block, when it loops
};

// Encodes `left` and `right` (same length) in blocks of `frames_per_channel` frames a channel; the
// last block points at `loop_block` when given.
[[nodiscard]] EncodedSong encode_song(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                                      std::uint32_t sample_rate, std::size_t frames_per_channel,
                                      std::optional<std::size_t> loop_block = std::nullopt);

}  // namespace music_fixtures
