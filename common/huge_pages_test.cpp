// Zeroed scratch buffers: zero-filled and aligned to a cache line, from the heap or the OS, and
// writable to their last byte.

#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace common {
namespace {

TEST(ZeroedBuffer, IsZeroedAlignedAndWritableSmallOrLarge) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{8} << 20,
                                   (std::size_t{16} << 20) + 3}) {
        SCOPED_TRACE(size);
        const ZeroedBuffer buffer(size);
        auto* const bytes = static_cast<std::uint8_t*>(buffer.data());
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 64, 0u);
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; }));
        std::memset(bytes, 0xA5, size);
        if (size > 0) EXPECT_EQ(bytes[size - 1], 0xA5);
    }
}

TEST(ZeroedBuffer, ReusedHeapMemoryComesBackZeroed) {
    for (int round = 0; round < 3; ++round) {
        const ZeroedBuffer buffer(1000);
        auto* const bytes = static_cast<std::uint8_t*>(buffer.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [](std::uint8_t b) { return b == 0; }));
        std::memset(bytes, 0xFF, 1000);
    }
}

TEST(HugePages, AdviceKeepsTheContents) {
    std::vector<std::uint8_t> filled((std::size_t{40} << 20) + 123, 0x5A);
    advise_huge_pages(filled.data(), filled.size());
    advise_huge_pages(nullptr, 1 << 30);
    EXPECT_TRUE(std::all_of(filled.begin(), filled.end(), [](std::uint8_t b) { return b == 0x5A; }));
    std::vector<std::uint32_t> reserved;
    reserve_on_huge_pages(reserved, std::size_t{10} << 20);
    EXPECT_GE(reserved.capacity(), std::size_t{10} << 20);
    EXPECT_TRUE(reserved.empty());
}

// Large reservations are rounded so that glibc maps whole huge pages for them (the request plus
// its 32 bytes of bookkeeping); small ones are left as asked.
TEST(HugePages, CapacityFillsWholeHugePages) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    for (const auto& [count, size] : {std::pair<std::size_t, std::size_t>{100, 1}, {(32 << 20) - 1, 1}, {32 << 20, 1},
                                      {(40 << 20) + 5, 1}, {4'000'000, 16}, {1'000'000, 40}, {1'500'000, 24}, {1'000'000, 24}}) {
        SCOPED_TRACE(::testing::Message() << count << " x " << size);
        const std::size_t capacity = huge_page_capacity(count, size);
        EXPECT_GE(capacity, count);
        if (count * size < 16 * kHuge) {
            EXPECT_EQ(capacity, count);
            continue;
        }
        const std::size_t block = capacity * size + 32;
        const std::size_t pages = (block + kHuge - 1) / kHuge;
        EXPECT_GT(block + size, pages * kHuge);  // one element more would pass the last page
        EXPECT_LE(block, pages * kHuge);
        EXPECT_LT(capacity * size - count * size, kHuge);
    }
    EXPECT_EQ(huge_page_capacity(SIZE_MAX / 2, 4), SIZE_MAX / 2);
}

}  // namespace
}  // namespace common
