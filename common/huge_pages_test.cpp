// Zeroed scratch buffers: zero-filled and aligned to a cache line, from the heap or the OS, and
// writable to their last byte.

#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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
    std::vector<std::uint8_t> filled(std::size_t{12} << 20, 0x5A);
    advise_huge_pages(filled.data(), filled.size());
    advise_huge_pages(nullptr, 1 << 30);
    EXPECT_TRUE(std::all_of(filled.begin(), filled.end(), [](std::uint8_t b) { return b == 0x5A; }));
    std::vector<std::uint32_t> reserved;
    reserve_on_huge_pages(reserved, std::size_t{4} << 20);
    EXPECT_GE(reserved.capacity(), std::size_t{4} << 20);
    EXPECT_TRUE(reserved.empty());
}

}  // namespace
}  // namespace common
