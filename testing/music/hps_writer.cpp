/*
 * Builds HPS byte streams, with every multi-byte field written big-endian. write_hps lays out a
 * 0x80-byte header and then the spec's blocks back to back, and block_offset computes where each
 * block lands so next pointers can be filled in. encode_song fills a spec from PCM through the
 * ADPCM encoder. It keeps each channel's decoder state across blocks, so each block header's
 * histories match what decoding the earlier blocks leaves.
 */
#include "testing/music/hps_writer.h"

#include <algorithm>

namespace music_fixtures {
namespace {

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out[at] = static_cast<std::uint8_t>(u >> 8);
    out[at + 1] = static_cast<std::uint8_t>(u);
}

}  // namespace

// Each block takes a 0x20-byte header plus 8 bytes per frame, counting real frames rather than
// data_length. A first block of 4 frames puts block 1 at 0x80 + 0x20 + 32 = 0xC0.
std::uint32_t block_offset(const HpsSpec& spec, std::size_t index) {
    std::uint32_t at = 0x80;
    for (std::size_t i = 0; i < index; ++i) at += 0x20 + 8 * static_cast<std::uint32_t>(spec.blocks[i].frames.size());
    return at;
}

std::vector<std::uint8_t> write_hps(const HpsSpec& spec) {
    std::vector<std::uint8_t> out(0x80, 0);
    const std::uint8_t magic[8] = {0x20, 0x48, 0x41, 0x4C, 0x50, 0x53, 0x54, 0x00};
    std::copy(std::begin(magic), std::end(magic), out.begin());
    put32(out, 0x08, spec.sample_rate);
    put32(out, 0x0C, spec.channel_count);
    // Writes both channels' coefficients whatever channel_count says. Channel 1's area starts 0x38
    // after channel 0's, and each area holds 8 pairs of 4 bytes from 0x10 in.
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::size_t base = ch == 0 ? 0x10 : 0x48;
        for (std::size_t i = 0; i < 8; ++i) {
            put16(out, base + 0x10 + i * 4, spec.coefficients[ch].pairs[i][0]);
            put16(out, base + 0x12 + i * 4, spec.coefficients[ch].pairs[i][1]);
        }
    }
    for (std::size_t b = 0; b < spec.blocks.size(); ++b) {
        const auto& block = spec.blocks[b];
        const std::size_t at = out.size();
        out.resize(at + 0x20, 0);
        std::uint32_t next = 0;
        // The next pointer is the explicit one if set, else the following block, else the loop
        // target for the last block, else 0.
        if (block.next_offset)
            next = *block.next_offset;
        else if (b + 1 < spec.blocks.size())
            next = block_offset(spec, b + 1);
        else if (spec.loop_to_block)
            next = block_offset(spec, *spec.loop_to_block);
        put32(out, at, block.data_length.value_or(static_cast<std::uint32_t>(8 * block.frames.size())));
        put32(out, at + 0x08, next);
        put16(out, at + 0x0E, block.left_history[0]);
        put16(out, at + 0x10, block.left_history[1]);
        put16(out, at + 0x16, block.right_history[0]);
        put16(out, at + 0x18, block.right_history[1]);
        for (const auto& f : block.frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
    return out;
}

// Keeps four bits of each nibble in two's complement, so -8 becomes 0x8, and packs them high
// nibble first, as encode_frame does.
EncodedFrame raw_frame(std::uint8_t header, std::array<int, 14> nibbles) {
    EncodedFrame f;
    f.bytes[0] = header;
    for (int i = 0; i < 14; ++i) {
        const auto bits = static_cast<std::uint8_t>(nibbles[i] & 0x0F);
        f.bytes[1 + i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(bits << 4) : bits;
    }
    return f;
}

EncodedSong encode_song(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                        std::uint32_t sample_rate, std::size_t frames_per_channel, std::optional<std::size_t> loop_block) {
    HpsSpec spec;
    spec.sample_rate = sample_rate;
    spec.coefficients = {coefficients_for(left), coefficients_for(right)};
    spec.loop_to_block = loop_block;
    EncodedSong song;
    DecoderState ls, rs;
    const std::size_t samples_per_block = frames_per_channel * 14;
    for (std::size_t start = 0; start < left.size(); start += samples_per_block) {
        HpsBlockSpec block;
        // Records the decoder states before this block is encoded, which is what a decoder holds
        // after the earlier blocks.
        block.left_history = {ls.hist1, ls.hist2};
        block.right_history = {rs.hist1, rs.hist2};
        // The loop start counts interleaved samples before the loop block: with 28 samples per
        // channel per block, looping to block 1 gives 56.
        if (loop_block && spec.blocks.size() == *loop_block) song.expected_loop_start = song.expected.size();
        const std::size_t count = std::min(samples_per_block, left.size() - start);
        // A short block rounds frames up, and encode_frame pads the last frame with zeros. For
        // example, 30 samples at 2 frames per channel give blocks of 28 and 2 samples, and
        // expected holds (28 + 14) × 2 = 84 values.
        const std::size_t frames = (count + 13) / 14;
        std::vector<std::int16_t> l_out, r_out;
        std::vector<EncodedFrame> r_frames;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t s = start + f * 14;
            // left sets the length; right is read at the same positions, so it must be at least as
            // long.
            const std::size_t n = std::min<std::size_t>(14, left.size() - s);
            const auto le = encode_frame(left.subspan(s, n), spec.coefficients[0], ls);
            const auto re = encode_frame(right.subspan(s, n), spec.coefficients[1], rs);
            block.frames.push_back(le.frame);
            r_frames.push_back(re.frame);
            l_out.insert(l_out.end(), le.decoded.begin(), le.decoded.end());
            r_out.insert(r_out.end(), re.decoded.begin(), re.decoded.end());
        }
        // All left frames of the block come first, then all right ones.
        block.frames.insert(block.frames.end(), r_frames.begin(), r_frames.end());
        for (std::size_t i = 0; i < l_out.size(); ++i) {
            song.expected.push_back(l_out[i]);
            song.expected.push_back(r_out[i]);
        }
        spec.blocks.push_back(std::move(block));
    }
    song.hps = write_hps(spec);
    return song;
}

}  // namespace music_fixtures
