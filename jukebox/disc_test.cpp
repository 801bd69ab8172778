// Disc images: telling plain from CISO images, the CISO header, and mapping disc offsets to file
// offsets, checked byte for byte against the plain image of the same disc.

#include "jukebox/disc.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/fakehost/child_process.h"
#include "testing/music/disc_image.h"

namespace {

using jukebox::CisoLayout;
using jukebox::DiscFile;
using jukebox::DiscKind;
using jukebox::map_disc_offset;
using music_fixtures::write_at;

// Each case builds a fresh image from its writes, whose last byte also sets the file's length,
// then checks the detected kind or that detection failed as a short read.
TEST(DiscKind, MagicBytesDecide) {
    fakehost::TempDir dir;
    const std::vector<std::uint8_t> disc_magic{0xC2, 0x33, 0x9F, 0x3D}, ciso{'C', 'I', 'S', 'O'};
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> writes;
        std::optional<DiscKind> kind;  // nothing: a read error
    } cases[] = {
        {"plain", {{0x1C, disc_magic}, {0x100, {0}}}, DiscKind::Plain},
        {"ciso", {{0, ciso}, {0x7FFF, {0}}}, DiscKind::Ciso},
        {"both magics: plain wins", {{0, ciso}, {0x1C, disc_magic}}, DiscKind::Plain},
        {"neither", {{0x3FF, {0}}}, DiscKind::Unsupported},
        {"shorter than 0x20 bytes", {{0, ciso}, {0x1E, {0}}}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto path = dir.path() + "/image" + std::to_string(n++);
        // Creates the file before any write, so the empty case still has a file for open to
        // succeed on.
        write_at(path, 0, {});
        for (const auto& [at, bytes] : c.writes) write_at(path, at, bytes);
        auto file = DiscFile::open(path);
        ASSERT_TRUE(file.has_value()) << c.name;
        const auto kind = jukebox::detect_disc_kind(*file);
        if (c.kind) {
            ASSERT_TRUE(kind.has_value()) << c.name;
            EXPECT_EQ(*kind, *c.kind) << c.name;
        } else {
            // A file that ends inside a field detection reads fails as Read with the short-read
            // text, not as Seek: the 0x1F-byte case holds "CISO" at 0, yet the four-byte read at
            // 0x1C needs the file to reach 0x20.
            ASSERT_FALSE(kind.has_value()) << c.name;
            EXPECT_EQ(kind.error().kind, jukebox::DiscError::Kind::Read) << c.name;
            EXPECT_EQ(kind.error().cause.text(), jukebox::kShortReadText) << c.name;
        }
    }
}

// With block size 0x8000 and blocks 0 and 2 stored, block 0's data starts at 0x8000 (0x10 maps to
// 0x8010) and block 2 follows as the second stored block, so 0x10010 maps to 0x8000 + 0x8000 +
// 0x10 = 0x10010.
TEST(DiscLayout, OffsetsMapThroughTheBlockMap) {
    CisoLayout layout;
    layout.block_size = 0x8000;
    layout.map[0] = 1;
    layout.map[1] = 0;
    layout.map[2] = 1;
    layout.map[jukebox::kCisoMapSize - 1] = 1;
    const std::optional<CisoLayout> l(layout);
    EXPECT_EQ(map_disc_offset(l, 0x10010), std::optional<std::uint64_t>(0x10010));
    // 0x8004 lies in block 1, which the map marks as not stored.
    EXPECT_EQ(map_disc_offset(l, 0x8004), std::nullopt);
    EXPECT_EQ(map_disc_offset(l, 0x10), std::optional<std::uint64_t>(0x8010));
    EXPECT_EQ(map_disc_offset(l, 0x18000), std::nullopt);  // block 3, not stored
    // The last block of the map is stored; every block in between but block 2 is not.
    const std::uint64_t last = std::uint64_t{jukebox::kCisoMapSize - 1} * 0x8000;
    EXPECT_EQ(map_disc_offset(l, last + 5), std::optional<std::uint64_t>(2 * 0x8000 + 5 + 0x8000));
    // The first offset past the map's last block, and the largest offset, both map to nothing.
    EXPECT_EQ(map_disc_offset(l, std::uint64_t{jukebox::kCisoMapSize} * 0x8000), std::nullopt);
    EXPECT_EQ(map_disc_offset(l, UINT64_MAX), std::nullopt);
    EXPECT_EQ(map_disc_offset(std::nullopt, 0x123456789ull), std::optional<std::uint64_t>(0x123456789ull));
    CisoLayout zero;
    zero.map.fill(1);
    // With every block marked stored, offset 0 still maps to nothing, so the mapping also depends
    // on the block size the layout carries.
    EXPECT_EQ(map_disc_offset(zero, 0), std::nullopt);
}

TEST(DiscLayout, CisoImageReadsTheSameBytesAsThePlainImageAtEveryMappedOffset) {
    fakehost::TempDir dir;
    music_fixtures::DiscImage disc;
    std::mt19937 random(7);
    const std::uint32_t block = 0x200000;  // a whole GameCube disc fits the map only with blocks this large
    // 0x1FFFF0 and 0x40000000 - 3 let 3000 bytes run across a block boundary, so blocks 1 and
    // 0x200 hold data only through those spills.
    for (const std::uint64_t at : {0x100ull, 0x1FFFF0ull, 0x12345678ull, 0x40000000ull - 3, 0x56000000ull}) {
        std::vector<std::uint8_t> bytes(3000);
        // OR-ing with 1 keeps every byte nonzero, so the written bytes never look like unwritten
        // disc.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random() | 1);
        disc.contents.push_back({at, bytes});
    }
    const auto plain_path = dir.path() + "/plain.iso";
    const auto ciso_path = dir.path() + "/image.ciso";
    disc.write_plain(plain_path);
    disc.write_ciso(ciso_path, block, {0x12345678ull / block});

    auto plain = DiscFile::open(plain_path);
    auto ciso = DiscFile::open(ciso_path);
    ASSERT_TRUE(plain && ciso);
    const auto layout = jukebox::read_disc_layout(*ciso);
    ASSERT_TRUE(layout.has_value());
    ASSERT_TRUE(layout->has_value());
    EXPECT_EQ((*layout)->block_size, block);
    EXPECT_FALSE(jukebox::read_disc_layout(*plain)->has_value());

    std::size_t mapped_blocks = 0;
    std::vector<std::uint8_t> a(block), b(block);
    for (std::uint64_t disc_block = 0; disc_block * block < disc.size; ++disc_block) {
        const auto at = map_disc_offset(*layout, disc_block * block);
        if (!at) {
            // An unmapped block stays unmapped up to its last byte, so the mapping works in whole
            // blocks.
            EXPECT_FALSE(map_disc_offset(*layout, disc_block * block + block - 1).has_value());
            continue;
        }
        ++mapped_blocks;
        ASSERT_TRUE(plain->seek(disc_block * block) && plain->read_exact(a));
        ASSERT_TRUE(ciso->seek(*at) && ciso->read_exact(b));
        ASSERT_EQ(a, b) << "block " << disc_block;
        // Inside a stored block the file offset moves with the disc offset, here by 1234.
        EXPECT_EQ(map_disc_offset(*layout, disc_block * block + 1234), std::optional<std::uint64_t>(*at + 1234));
    }
    // Blocks 0, 1, 0x1FF, 0x200 and 0x2B0; the block of 0x12345678 was left out.
    EXPECT_EQ(mapped_blocks, 5u);
    EXPECT_FALSE(map_disc_offset(*layout, 0x12345678ull).has_value());
}

// The file holds "CISO" and a block size but ends at 0x7001, so the header read of
// read_disc_layout comes up short and reports Read.
TEST(DiscLayout, ACisoHeaderCutShortIsAReadError) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/cut.ciso";
    write_at(path, 0, {'C', 'I', 'S', 'O', 0, 0, 0x20, 0});
    write_at(path, 0x7000, {1});
    auto file = DiscFile::open(path);
    ASSERT_TRUE(file.has_value());
    const auto layout = jukebox::read_disc_layout(*file);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().kind, jukebox::DiscError::Kind::Read);
}

}  // namespace
