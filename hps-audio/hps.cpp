/*
 * Turns HPS stream bytes into an Hps: it checks the magic and header, reads both channels'
 * coefficient tables at fixed offsets, then reads blocks back to back from 0x80 until one no
 * longer fits. It keeps only the blocks named as the first one or as some block's next, and finds
 * the loop block. Each step checks bounds before reading and fails with an HpsParseError or, for a
 * block, nullopt. The Hps takes ownership of the byte vector, and its blocks hold positions into
 * it rather than copies of frames.
 */
#include "hps-audio/hps.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace hps_audio {
namespace {

// Compared byte for byte with the first eight bytes of the stream.
constexpr std::array<std::uint8_t, 8> kMagic{0x20, 0x48, 0x41, 0x4C, 0x50, 0x53, 0x54, 0x00};
constexpr std::size_t kLeftChannelInfo = 0x10;
constexpr std::size_t kRightChannelInfo = 0x48;
constexpr std::size_t kChannelInfoSize = 0x38;
constexpr std::size_t kFirstBlock = 0x80;
constexpr std::size_t kBlockHeaderSize = 0x20;

// Big-endian; the caller ensures at + 3 is inside `s`. For example, 00 00 7D 00 gives 32000.
std::uint32_t be32(std::span<const std::uint8_t> s, std::size_t at) {
    return (std::uint32_t{s[at]} << 24) | (std::uint32_t{s[at + 1]} << 16) | (std::uint32_t{s[at + 2]} << 8) |
           std::uint32_t{s[at + 3]};
}

// Builds the unsigned 16-bit value, then reinterprets it as signed, so FF FE gives -2.
std::int16_t be16s(std::span<const std::uint8_t> s, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((s[at] << 8) | s[at + 1]));
}

}  // namespace

std::string debug_string(const HpsParseError& error) {
    switch (error.kind()) {
        case HpsParseError::Kind::InvalidMagicNumber: return "InvalidMagicNumber";
        case HpsParseError::Kind::UnsupportedChannelCount:
            return fmt::format("UnsupportedChannelCount({})", error.channel_count());
        case HpsParseError::Kind::InvalidData: return fmt::format("InvalidData({})", common::debug_quote(error.description()));
    }
    // Reached only for a kind outside the three enumerators.
    return "InvalidData";
}

std::expected<HpsHeader, HpsParseError> parse_hps_header(std::span<const std::uint8_t> stream) {
    // The magic is checked first, so a short stream without it reports InvalidMagicNumber. With
    // the magic, 8 to 15 bytes report InvalidData.
    if (stream.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), stream.begin()))
        return std::unexpected(HpsParseError::invalid_magic_number());
    if (stream.size() < 0x10)
        return std::unexpected(HpsParseError::invalid_data(
            fmt::format("the header ends at byte {} of 16 (sample rate and channel count)", stream.size())));
    HpsHeader header{.sample_rate = be32(stream, 0x08), .channel_count = be32(stream, 0x0C)};
    if (header.channel_count != 2) return std::unexpected(HpsParseError::unsupported_channel_count(header.channel_count));
    return header;
}

std::expected<ChannelInfo, HpsParseError> parse_channel_info(std::span<const std::uint8_t> stream, std::size_t at) {
    // Two comparisons, so stream.size() - at cannot wrap when `at` lies past the end. The check
    // asks for all 0x38 bytes, though the pairs are read only from at + 0x10 to at + 0x2F.
    if (stream.size() < at || stream.size() - at < kChannelInfoSize)
        return std::unexpected(HpsParseError::invalid_data(fmt::format(
            "the channel information at {:#x} needs {:#x} bytes; the stream ends at {:#x}", at, kChannelInfoSize,
            stream.size())));
    ChannelInfo info;
    for (std::size_t i = 0; i < info.coefficients.size(); ++i) {
        const std::size_t p = at + 0x10 + i * 4;
        info.coefficients[i] = CoefficientPair{be16s(stream, p), be16s(stream, p + 2)};
    }
    return info;
}

std::optional<HpsBlock> parse_hps_block(std::span<const std::uint8_t> stream, std::size_t at) {
    // Offsets in the stream are 32-bit: a block beyond them could never be pointed at.
    if (at > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // Same guard as for channel info; it also makes frames_begin ≤ stream.size(), so the
    // subtraction below cannot wrap.
    if (stream.size() < at || stream.size() - at < kBlockHeaderSize) return std::nullopt;
    HpsBlock block;
    block.offset = static_cast<std::uint32_t>(at);
    block.data_length = be32(stream, at);
    block.next_offset = be32(stream, at + 0x08);
    block.left = HistoryPair{be16s(stream, at + 0x0E), be16s(stream, at + 0x10)};
    block.right = HistoryPair{be16s(stream, at + 0x16), be16s(stream, at + 0x18)};
    // Any remainder of L below 8 bytes is not part of a frame: L = 28 gives 3 frames.
    block.frame_count = block.data_length / kFrameSize;
    block.frames_begin = at + kBlockHeaderSize;
    // In 64 bits: L comes from the stream and may claim far more than is there.
    const std::uint64_t frame_bytes = std::uint64_t{block.frame_count} * kFrameSize;
    if (stream.size() - block.frames_begin < frame_bytes) return std::nullopt;
    return block;
}

std::expected<Hps, HpsParseError> Hps::parse(std::vector<std::uint8_t> bytes) {
    const std::span<const std::uint8_t> stream(bytes);
    const auto header = parse_hps_header(stream);
    if (!header) return std::unexpected(header.error());
    const auto left = parse_channel_info(stream, kLeftChannelInfo);
    if (!left) return std::unexpected(left.error());
    const auto right = parse_channel_info(stream, kRightChannelInfo);
    if (!right) return std::unexpected(right.error());

    std::vector<HpsBlock> parsed;
    // Blocks are read consecutively regardless of next_offset. Each block moves `at` forward by at
    // least 0x20, so the loop ends, and the first block that does not fit stops it.
    for (std::size_t at = kFirstBlock;;) {
        auto block = parse_hps_block(stream, at);
        if (!block) break;
        // The next block is looked for right after the last whole frame.
        at = block->frames_begin + block->frame_count * kFrameSize;
        parsed.push_back(*block);
    }
    // Empty only when not even one block fits at 0x80.
    if (parsed.empty())
        return std::unexpected(HpsParseError::invalid_data(fmt::format(
            "no whole block at {:#x}: the stream ends at {:#x}", kFirstBlock, stream.size())));

    // Only blocks that playback can reach stay: the first one and those another block points at.
    // Sorted rather than hashed: the offsets are the file's, and offsets chosen to share a bucket of
    // an identity hash would make each insertion walk all earlier ones.
    std::vector<std::uint32_t> reachable;
    // One entry per block's next_offset plus one for the first block; duplicates do not matter to
    // binary_search.
    reachable.reserve(parsed.size() + 1);
    reachable.push_back(static_cast<std::uint32_t>(kFirstBlock));
    for (const auto& b : parsed) reachable.push_back(b.next_offset);
    std::sort(reachable.begin(), reachable.end());

    Hps hps;
    hps.sample_rate = header->sample_rate;
    hps.channel_count = header->channel_count;
    hps.channels = {*left, *right};
    for (const auto& b : parsed)
        if (std::binary_search(reachable.begin(), reachable.end(), b.offset)) hps.blocks.push_back(b);
    if (!hps.blocks.empty()) {
        // The first kept block at the last block's next_offset becomes the loop. If none is at
        // that offset, loop_block stays empty.
        const std::uint32_t target = hps.blocks.back().next_offset;
        for (std::size_t i = 0; i < hps.blocks.size(); ++i) {
            if (hps.blocks[i].offset == target) {
                hps.loop_block = i;
                break;
            }
        }
    }
    // Moved last, since `stream` views these bytes until here. A moved vector keeps its buffer, so
    // frames_begin stays valid for frame_bytes.
    hps.bytes_ = std::move(bytes);
    return hps;
}

}  // namespace hps_audio
