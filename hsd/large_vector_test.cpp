// Vectors whose large storage is mapped on its own: contents survive growth across the size where
// storage moves from the heap to a mapping of its own, copies are exact, and a request no mapping
// can hold fails as a vector's would. In AddressSanitizer's builds, reads past a mapped array's end
// and after it is gone are reported as for the heap's.

#include "hsd/large_vector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "common/address_sanitizer.h"
namespace hsd {
namespace {

std::vector<std::uint32_t> counting(std::size_t count) {
    std::vector<std::uint32_t> values(count);
    std::iota(values.begin(), values.end(), 1U);
    return values;
}

TEST(LargeVector, GrowsAndCopiesAcrossTheSizeWhereStorageIsMapped) {
    constexpr std::size_t kFrom = kLargeArrayFrom / sizeof(std::uint32_t);
    // (elements there first, elements appended): below, at and across the mapped size, and large.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1}, {10, kFrom - 11}, {kFrom - 1, 1}, {kFrom - 1, 2}, {kFrom, kFrom}, {1, 3 * kFrom + 5}, {5 * kFrom, 7},
    };
    for (const auto& [first, appended] : cases) {
        SCOPED_TRACE(::testing::Message() << first << " + " << appended);
        const std::vector<std::uint32_t> all = counting(first + appended);
        const std::span<const std::uint32_t> head(all.data(), first);
        const std::span<const std::uint32_t> tail(all.data() + first, appended);

        LargeVector<std::uint32_t> copied = large_copy(head);
        append_copy(copied, tail);
        ASSERT_TRUE(std::equal(copied.begin(), copied.end(), all.begin(), all.end()));

        LargeVector<std::uint32_t> pushed = large_copy(head);
        for (const std::uint32_t value : tail) pushed.push_back(value);
        ASSERT_TRUE(std::equal(pushed.begin(), pushed.end(), all.begin(), all.end()));

        // Storage moves between vectors and is freed by whichever holds it last.
        LargeVector<std::uint32_t> moved = std::move(pushed);
        moved.swap(copied);
        const LargeVector<std::uint32_t> again = moved;
        EXPECT_EQ(again, copied);
    }
}

TEST(LargeVector, RoomForMoreAtLeastDoublesAndKeepsTheContents) {
    LargeVector<std::uint8_t> bytes = large_copy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
    reserve_more(bytes, kLargeArrayFrom);
    EXPECT_GE(bytes.capacity(), 3 + kLargeArrayFrom);
    const std::size_t capacity = bytes.capacity();
    reserve_more(bytes, capacity - bytes.size());  // fits: no move
    EXPECT_EQ(bytes.capacity(), capacity);
    reserve_more(bytes, capacity);
    EXPECT_GE(bytes.capacity(), 2 * capacity);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

TEST(LargeVector, ARequestNoMappingCanHoldFailsAsAVectorWould) {
    LargeVector<std::uint64_t> huge;
    EXPECT_THROW(huge.reserve(huge.max_size()), std::bad_alloc);
    EXPECT_THROW(huge.reserve(huge.max_size() + 1), std::length_error);
    EXPECT_TRUE(huge.empty());
    EXPECT_EQ(huge.capacity(), 0U);
}


// A read of `bytes[at]`, for the compiler to keep.
void read_at(const std::uint8_t* bytes, std::size_t at) {
    const volatile std::uint8_t* volatile p = bytes;
    (void)p[at];
}

// Rows: where a read of a 300 KiB + 3 array lands, and AddressSanitizer's words for it.
TEST(LargeVector, AddressSanitizerSeesPastTheEndOfAMappedArrayAndAfterItIsGone) {
#ifndef GLISSO_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer's own check";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::size_t kSize = 300 * 1024 + 3;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t past_the_pages = (kSize + page - 1) / page * page;
    EXPECT_DEATH(
        {
            LargeVector<std::uint8_t> array(kSize, 1);
            read_at(array.data(), kSize);
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            LargeVector<std::uint8_t> array(kSize, 1);
            read_at(array.data(), past_the_pages);
        },
        "AddressSanitizer: SEGV");
    EXPECT_DEATH(
        {
            const std::uint8_t* gone = nullptr;
            {
                LargeVector<std::uint8_t> array(kSize, 1);
                gone = array.data();
            }
            LargeVector<std::uint8_t> next(kSize, 2);  // mapped elsewhere, not where `gone` was
            read_at(gone, 0);
        },
        "AddressSanitizer: SEGV");
#endif
}

}  // namespace
}  // namespace hsd
