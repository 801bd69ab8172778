#pragma once
// DSP-ADPCM decoding of HPS streams.
//
// A frame is 8 bytes: a header h (predictor index h >> 4, which must be 0..7, and scale
// 1 << (h & 0xF)) and 14 signed 4-bit samples, high nibble first. Each block carries the two
// samples before it for both channels, so blocks decode independently: `decode_hps` spreads them
// over a thread pool and writes each block's output straight into its place in one buffer.
//
// Threads: `decode_hps` blocks its caller until every block is done; the pool's threads only read
// the stream. The process-wide pool is made on first use and never destroyed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "hps-audio/audio_source.h"
#include "hps-audio/hps.h"

namespace boost::asio {
class thread_pool;
}

namespace hps_audio {

struct HpsDecodeError {
    std::uint8_t index;  // the predictor index found, 8..15
    bool operator==(const HpsDecodeError&) const = default;
};

// "InvalidCoefficientIndex(8)".
[[nodiscard]] std::string debug_string(const HpsDecodeError& error);

// One channel's frames, appended to `out` (14 samples a frame). `history` is updated as it goes.
[[nodiscard]] std::expected<void, HpsDecodeError> decode_channel(std::span<const std::uint8_t> frames,
                                                                  HistoryPair& history, const ChannelInfo& channel,
                                                                  std::vector<std::int16_t>& out);

// The block's samples, interleaved left, right; as many pairs as the shorter channel has (with an
// odd frame count the last frame of channel 1 is checked but not played).
[[nodiscard]] std::expected<std::vector<std::int16_t>, HpsDecodeError> decode_hps_block(const Hps& hps,
                                                                                         const HpsBlock& block);

// How many interleaved samples decode_hps_block gives for `frame_count` frames.
[[nodiscard]] constexpr std::size_t interleaved_samples_of(std::size_t frame_count) {
    return 2 * kSamplesPerFrame * (frame_count / 2);
}

// The whole stream, blocks in order, on the process-wide pool (one thread per usable core).
[[nodiscard]] std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps);
// The same on a given pool.
[[nodiscard]] std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps,
                                                                               boost::asio::thread_pool& pool);
// The same into `buffer`, the samples of a song played before (see
// DecodedHpsAudioSource::take_samples): its memory is reused instead of a fresh one being
// allocated and faulted in for every song. Its contents do not matter.
[[nodiscard]] std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps,
                                                                               boost::asio::thread_pool& pool,
                                                                               std::vector<std::int16_t> buffer);

[[nodiscard]] boost::asio::thread_pool& process_decode_pool();
[[nodiscard]] unsigned process_decode_pool_size();

}  // namespace hps_audio
