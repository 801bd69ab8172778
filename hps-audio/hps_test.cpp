// The HPS stream parser: header and channel errors, the block chain, which blocks are kept and
// where the song loops.

#include "hps-audio/hps.h"

#include <gtest/gtest.h>

#include "testing/music/hps_writer.h"

namespace {

using hps_audio::Hps;
using hps_audio::HpsParseError;
using music_fixtures::HpsBlockSpec;
using music_fixtures::HpsSpec;
using music_fixtures::raw_frame;

// The eight magic bytes the parser accepts, with nothing after them; the "seven bytes" and
// "seventh byte differs" cases below show that every one of the eight is checked.
std::vector<std::uint8_t> magic_only() { return {0x20, 0x48, 0x41, 0x4C, 0x50, 0x53, 0x54, 0x00}; }

// Each raw_frame is 8 bytes of data: three frames make the 24 bytes checked at the end of
// HeaderFieldsCoefficientsAndHistories.
HpsBlockSpec block_of(std::size_t frames) {
    HpsBlockSpec b;
    b.frames.assign(frames, raw_frame(0x00));
    return b;
}

TEST(HpsParse, HeaderAndChannelFailures) {
    HpsSpec one_channel;
    one_channel.channel_count = 1;
    one_channel.blocks = {block_of(2)};
    HpsSpec no_blocks;
    auto header_only = music_fixtures::write_hps(no_blocks);

    const auto magic = magic_only();
    auto seventh_differs = magic_only();
    seventh_differs[6] = 'X';
    auto magic_and_rate = magic_only();
    // Four more bytes after the magic but no channel count, so reading the header runs past the
    // end and gives InvalidData, not a magic error.
    magic_and_rate.insert(magic_and_rate.end(), {0, 0, 0x7D, 0});

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* debug_prefix;
    } cases[] = {
        {"empty", {}, "InvalidMagicNumber"},
        {"seven bytes", std::vector<std::uint8_t>(magic.begin(), magic.begin() + 7), "InvalidMagicNumber"},
        {"seventh byte differs", seventh_differs, "InvalidMagicNumber"},
        {"magic only", magic_only(), "InvalidData("},
        {"no channel count", magic_and_rate, "InvalidData("},
        {"one channel", music_fixtures::write_hps(one_channel), "UnsupportedChannelCount(1)"},
        {"header cut in the second channel", std::vector<std::uint8_t>(header_only.begin(), header_only.begin() + 0x70),
         "InvalidData("},
        {"header and channels without blocks", header_only, "InvalidData("},
        {"a first block that claims more frames than there are",
         [] {
             HpsSpec s;
             s.blocks = {block_of(2)};
             // 24 bytes claim three 8-byte frames while only two are written, so the first block
             // runs past the stream.
             s.blocks[0].data_length = 24;
             return music_fixtures::write_hps(s);
         }(),
         "InvalidData("},
    };
    // Every case must fail. The prefix is matched so that InvalidData passes whatever detail it
    // carries.
    for (auto& c : cases) {
        const auto parsed = Hps::parse(c.bytes);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_TRUE(debug_string(parsed.error()).starts_with(c.debug_prefix)) << c.name << ": " << debug_string(parsed.error());
    }
}

TEST(HpsParse, HeaderFieldsCoefficientsAndHistories) {
    HpsSpec s;
    s.sample_rate = 32000;
    s.coefficients[0].pairs[0] = {-1, 2};
    // Coefficients and histories take the extremes of the 16-bit range, so a sign or width mistake
    // in reading them changes the value compared.
    s.coefficients[0].pairs[7] = {32767, -32768};
    s.coefficients[1].pairs[3] = {1234, -4321};
    s.blocks = {block_of(3)};
    s.blocks[0].left_history = {-5, 6};
    s.blocks[0].right_history = {32767, -32768};
    const auto hps = Hps::parse(music_fixtures::write_hps(s));
    ASSERT_TRUE(hps.has_value()) << debug_string(hps.error());
    EXPECT_EQ(hps->sample_rate, 32000u);
    EXPECT_EQ(hps->channel_count, 2u);
    EXPECT_EQ(hps->channels[0].coefficients[0], (hps_audio::CoefficientPair{-1, 2}));
    EXPECT_EQ(hps->channels[0].coefficients[7], (hps_audio::CoefficientPair{32767, -32768}));
    EXPECT_EQ(hps->channels[1].coefficients[3], (hps_audio::CoefficientPair{1234, -4321}));
    ASSERT_EQ(hps->blocks.size(), 1u);
    // The header and both channels take 0x80 bytes, so the first block always starts there.
    EXPECT_EQ(hps->blocks[0].offset, 0x80u);
    EXPECT_EQ(hps->blocks[0].frame_count, 3u);
    EXPECT_EQ(hps->blocks[0].left, (hps_audio::HistoryPair{-5, 6}));
    EXPECT_EQ(hps->blocks[0].right, (hps_audio::HistoryPair{32767, -32768}));
    EXPECT_EQ(hps->frame_bytes(hps->blocks[0]).size(), 24u);
}

TEST(HpsParse, LoopsAndReachableBlocks) {
    struct Case {
        const char* name;
        HpsSpec spec;
        std::vector<std::uint32_t> kept_offsets;
        std::optional<std::size_t> loop_block;
    };
    std::vector<Case> cases;
    {
        HpsSpec s;  // 0x80 -> B -> 0x80
        s.blocks = {block_of(2), block_of(2)};
        s.loop_to_block = 0;
        // A two-frame block is a 0x20-byte block header plus 16 bytes of frames, 0x30 in all, so
        // the second block sits at 0xB0.
        cases.push_back({"two blocks looping to the first", s, {0x80, 0x80 + 0x30}, 0});
    }
    {
        HpsSpec s;  // B points to 0
        s.blocks = {block_of(2), block_of(2)};
        s.blocks[1].next_offset = 0;
        cases.push_back({"the last block points at 0", s, {0x80, 0xB0}, std::nullopt});
    }
    {
        HpsSpec s;  // a block that nobody points at, past the end of the chain
        s.blocks = {block_of(2), block_of(2), block_of(2)};
        // The second block points back to 0x80, so the third, at 0xE0, is never reached.
        // loop_block 0 indexes the kept blocks.
        s.blocks[1].next_offset = 0x80;
        s.blocks[2].next_offset = 0xB0;
        cases.push_back({"an unreachable trailing block is dropped", s, {0x80, 0xB0}, 0});
    }
    {
        HpsSpec s;  // the second block skipped by the chain: 0x80 -> third
        s.blocks = {block_of(1), block_of(1), block_of(1)};
        // One-frame blocks are 0x28 bytes each, so 0x80 + 2 * 0x28 = 0xD0 is the third block. The
        // expected loop_block of 1 shows it counts kept blocks, not written ones.
        s.blocks[0].next_offset = 0x80 + 2 * 0x28;
        s.blocks[2].next_offset = 0x80 + 2 * 0x28;
        cases.push_back({"a skipped middle block is dropped; the last loops onto itself", s, {0x80, 0xD0}, 1});
    }
    {
        HpsSpec s;  // a trailing fragment too short to be a block
        s.blocks = {block_of(2)};
        s.loop_to_block = 0;
        // 0x1F bytes, one fewer than a block header, so they cannot be read as a block.
        s.trailing = std::vector<std::uint8_t>(0x1F, 0xEE);
        cases.push_back({"a trailing fragment is ignored", s, {0x80}, 0});
    }
    {
        HpsSpec s;  // data length 20: two whole frames, the next block right after them
        s.blocks = {block_of(2), block_of(1)};
        // 20 is two whole 8-byte frames and 4 bytes over. The next block is placed right after the
        // 16 bytes of those frames, at 0xB0.
        s.blocks[0].data_length = 20;
        s.blocks[0].next_offset = 0x80 + 0x20 + 16;
        cases.push_back({"a length that is not a multiple of 8", s, {0x80, 0x80 + 0x20 + 16}, std::nullopt});
    }
    for (auto& c : cases) {
        const auto hps = Hps::parse(music_fixtures::write_hps(c.spec));
        ASSERT_TRUE(hps.has_value()) << c.name << ": " << debug_string(hps.error());
        std::vector<std::uint32_t> kept;
        // The offsets of the kept blocks, in chain order, are compared as a whole, so a dropped or
        // an extra block both fail.
        for (const auto& b : hps->blocks) kept.push_back(b.offset);
        EXPECT_EQ(kept, c.kept_offsets) << c.name;
        EXPECT_EQ(hps->loop_block, c.loop_block) << c.name;
    }
}

TEST(HpsParse, ALengthNearFourGigabytesEndsTheChainWithoutReadingPastTheStream) {
    HpsSpec s;
    s.blocks = {block_of(2), block_of(2)};
    // The second block sits at 0xB0. 0xB0 + 0x20 + 0xFFFFFFF8 is past 2^32, so a 32-bit sum would
    // wrap to a small offset. The parse must still succeed, dropping that block rather than
    // reading it.
    s.blocks[1].data_length = 0xFFFFFFF8u;
    const auto hps = Hps::parse(music_fixtures::write_hps(s));
    ASSERT_TRUE(hps.has_value());
    EXPECT_EQ(hps->blocks.size(), 1u);
}

}  // namespace
