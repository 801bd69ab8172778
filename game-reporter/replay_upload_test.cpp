// The replay file (UBJSON) byte for byte, and the compression into a buffer of the file's size.

#include "game-reporter/replay_upload.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <numeric>

namespace game_reporter {
namespace {

// Inflates one gzip member into a buffer of expected + 16 bytes; windowBits 15 + 16 accepts gzip
// framing only, and a stream that inflates to more than the buffer holds fails the Z_STREAM_END
// check.
std::vector<std::uint8_t> gunzip(const std::vector<std::uint8_t>& gz, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 16);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0U);  // one member, nothing after it
    // Trims the buffer to the bytes actually written.
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

TEST(ReplayFile, IsTheUbjsonObjectOfRawAndMetadata) {
    const std::vector<std::uint8_t> replay{0x35, 0x01, 0xFF};
    const auto file = replay_file(replay);
    ASSERT_TRUE(file);
    // A three-byte replay gives 28 + 3 = 31 bytes, and an empty one gives just the overhead.
    const std::vector<std::uint8_t> expected{0x7B, 0x55, 0x03, 'r',  'a',  'w',  0x5B, 0x24, 0x55, 0x23, 0x6C,
                                             0x00, 0x00, 0x00, 0x03, 0x35, 0x01, 0xFF, 0x55, 0x08, 'm',  'e',
                                             't',  'a',  'd',  'a',  't',  'a',  0x7B, 0x7D, 0x7D};
    EXPECT_EQ(*file, expected);
    EXPECT_EQ(replay_file({})->size(), kReplayFileOverhead);
}

TEST(ReplayFile, CountIsBigEndianAndTheLongestReplayIsRefused) {
    std::vector<std::uint8_t> replay(0x010203);
    const auto file = replay_file(replay);
    ASSERT_TRUE(file);
    // Offsets 11 to 14 hold the count, most significant byte first: a replay of 0x010203 bytes is
    // written as 00 01 02 03.
    EXPECT_EQ(std::vector<std::uint8_t>(file->begin() + 11, file->begin() + 15),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03}));
    // Only the length is looked at before refusing: no byte of this span is read.
    const std::uint8_t byte = 0;
    const std::span<const std::uint8_t> too_long(&byte, kMaxReplayBytes + 1);
    const auto refused = replay_file(too_long);
    ASSERT_FALSE(refused);
    // The error names the refused length, kMaxReplayBytes + 1 = 2147483648.
    EXPECT_NE(refused.error().find("2147483648"), std::string::npos) << refused.error();
}

TEST(CompressReplay, FitsForAnOrdinaryReplayAndNotForAnEmptyOne) {
    std::vector<std::uint8_t> replay(200000);
    std::iota(replay.begin(), replay.end(), 0);  // repeats every 256 bytes: compresses well
    const auto file = replay_file(replay);
    const auto gz = compress_replay(*file);
    ASSERT_TRUE(gz) << gz.error();
    EXPECT_LT(gz->size(), file->size());
    ASSERT_GE(gz->size(), 10U);
    EXPECT_EQ((*gz)[0], 0x1F);
    EXPECT_EQ((*gz)[1], 0x8B);
    EXPECT_EQ((*gz)[3], 0x00);  // no name, comment or extra field
    // Bytes 4 to 7 are the gzip time stamp, which must be zero.
    EXPECT_EQ(std::vector<std::uint8_t>(gz->begin() + 4, gz->begin() + 8), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(gunzip(*gz, file->size()), *file);

    // The empty replay's file is 28 bytes, and gzip's 10-byte header and 8-byte trailer leave only
    // 10 bytes for the deflate data, so compression into a buffer of the file's own size is
    // refused with this text.
    const auto empty = compress_replay(*replay_file({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the gzip stream does not fit into 28 bytes");
}

}  // namespace
}  // namespace game_reporter
