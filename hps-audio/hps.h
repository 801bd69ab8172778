#pragma once
// HPS audio streams: the game's music as a header, two DSP-ADPCM channel descriptions and a chain
// of blocks of 8-byte ADPCM frames. The last block may point back at an earlier one: that is where
// the song loops.
//
//   0x00  " HALPST\0"  magic
//   0x08  u32 BE       sample rate
//   0x0C  u32 BE       channel count (2)
//   0x10  0x38 bytes   channel 0: eight (c1, c2) i16 BE coefficient pairs at +0x10
//   0x48  0x38 bytes   channel 1
//   0x80  blocks: u32 data length L, u32 -, u32 next-block offset, u16 -, i16 hist1/hist2 of
//         channel 0 at +0x0E/+0x10, i16 hist1/hist2 of channel 1 at +0x16/+0x18, then ⌊L/8⌋ frames
//         (the first half for channel 0, the rest for channel 1)
//
// Parsing is linear in the input and allocates only the block list (a block takes at least 0x20
// bytes of input); the frames stay in the stream's own buffer, which the parsed `Hps` keeps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hps_audio {

inline constexpr std::size_t kFrameSize = 8;
inline constexpr std::size_t kSamplesPerFrame = 14;

struct CoefficientPair {
    std::int16_t c1 = 0;
    std::int16_t c2 = 0;
    bool operator==(const CoefficientPair&) const = default;
};

struct ChannelInfo {
    std::array<CoefficientPair, 8> coefficients{};
};

struct HistoryPair {
    std::int16_t hist1 = 0;  // the sample before the block
    std::int16_t hist2 = 0;  // the one before that
    bool operator==(const HistoryPair&) const = default;
};

struct HpsBlock {
    std::uint32_t offset = 0;       // position of the block in the stream
    std::uint32_t data_length = 0;  // L, both channels
    std::uint32_t next_offset = 0;  // the block that follows in playback
    HistoryPair left;
    HistoryPair right;
    std::size_t frame_count = 0;    // ⌊L / 8⌋
    std::size_t frames_begin = 0;   // byte position of the first frame in the stream buffer
};

class HpsParseError {
public:
    enum class Kind : std::uint8_t { InvalidMagicNumber, UnsupportedChannelCount, InvalidData };

    static HpsParseError invalid_magic_number() { return HpsParseError(Kind::InvalidMagicNumber, 0, {}); }
    static HpsParseError unsupported_channel_count(std::uint32_t count) {
        return HpsParseError(Kind::UnsupportedChannelCount, count, {});
    }
    static HpsParseError invalid_data(std::string where) { return HpsParseError(Kind::InvalidData, 0, std::move(where)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::uint32_t channel_count() const { return channel_count_; }
    [[nodiscard]] const std::string& description() const { return description_; }

private:
    HpsParseError(Kind kind, std::uint32_t count, std::string description)
        : kind_(kind), channel_count_(count), description_(std::move(description)) {}
    Kind kind_;
    std::uint32_t channel_count_;
    std::string description_;
};

// "InvalidMagicNumber", "UnsupportedChannelCount(1)", "InvalidData(\"...\")".
[[nodiscard]] std::string debug_string(const HpsParseError& error);

class Hps {
public:
    // Parses a whole stream as read from the disc; the bytes move into the result.
    [[nodiscard]] static std::expected<Hps, HpsParseError> parse(std::vector<std::uint8_t> bytes);

    std::uint32_t sample_rate = 0;
    std::uint32_t channel_count = 0;
    std::array<ChannelInfo, 2> channels{};
    std::vector<HpsBlock> blocks;          // the reachable blocks, in file order
    std::optional<std::size_t> loop_block;  // index into `blocks`

    // The 8-byte frames of a block, read from the stream buffer.
    [[nodiscard]] std::span<const std::uint8_t> frame_bytes(const HpsBlock& block) const {
        return std::span<const std::uint8_t>(bytes_).subspan(block.frames_begin, block.frame_count * kFrameSize);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The steps of Hps::parse, on the whole stream buffer.
struct HpsHeader {
    std::uint32_t sample_rate = 0;
    std::uint32_t channel_count = 0;
};
[[nodiscard]] std::expected<HpsHeader, HpsParseError> parse_hps_header(std::span<const std::uint8_t> stream);
[[nodiscard]] std::expected<ChannelInfo, HpsParseError> parse_channel_info(std::span<const std::uint8_t> stream,
                                                                         std::size_t at);
// The block at `at`, or nothing when it does not fit in what is left of the stream.
[[nodiscard]] std::optional<HpsBlock> parse_hps_block(std::span<const std::uint8_t> stream, std::size_t at);

}  // namespace hps_audio
