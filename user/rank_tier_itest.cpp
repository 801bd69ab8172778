// The tier rule at every bound, in single precision: each bound and the next f32 below it. The
// bounds' f32 values are checked against Python's struct module, an independent conversion of
// the decimal texts to IEEE 754 binary32.

#include "user/rank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>

#include "testing/fakehost/child_process.h"

namespace user {
namespace {

struct Bound {
    const char* text;  // the bound as written down
    float value;       // the same bound as a C++ float literal
    std::uint8_t at;     // tier at the bound (10 matches, no placement)
    std::uint8_t below;  // tier at the next f32 below it
};

const Bound kBounds[] = {
    {"765.43", 765.43F, 2, 1},     {"913.72", 913.72F, 3, 2},     {"1054.87", 1054.87F, 4, 3},
    {"1188.88", 1188.88F, 5, 4},   {"1315.75", 1315.75F, 6, 5},   {"1435.48", 1435.48F, 7, 6},
    {"1548.07", 1548.07F, 8, 7},   {"1653.52", 1653.52F, 9, 8},   {"1751.83", 1751.83F, 10, 9},
    {"1843", 1843.0F, 11, 10},     {"1927.03", 1927.03F, 12, 11}, {"2003.92", 2003.92F, 13, 12},
    {"2073.67", 2073.67F, 14, 13}, {"2136.28", 2136.28F, 15, 14}, {"2191.75", 2191.75F, 16, 15},
    {"2275", 2275.0F, 17, 16},     {"2350", 2350.0F, 18, 17},
};

// The binary32 bits of each decimal text, by Python's struct.
std::vector<std::uint32_t> python_bits() {
    std::string script = "import struct\nfor t in [";
    for (const Bound& b : kBounds) script += std::string("'") + b.text + "',";
    script += "]:\n    print(struct.unpack('<I', struct.pack('<f', float(t)))[0])\n";
    const auto run = fakehost::run_program({fakehost::kPython, "-c", script});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::uint32_t> bits;
    std::istringstream in(run.stdout_text);
    for (std::uint32_t b = 0; in >> b;) bits.push_back(b);
    return bits;
}

TEST(RankTier, EveryBoundAndTheFloatBelowIt) {
    const auto bits = python_bits();
    ASSERT_EQ(bits.size(), std::size(kBounds));
    for (std::size_t i = 0; i < std::size(kBounds); ++i) {
        const Bound& b = kBounds[i];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(b.value), bits[i]) << b.text;
        const float below = std::nextafterf(b.value, 0.0F);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(below), bits[i] - 1) << b.text;
        EXPECT_EQ(rank_tier(b.value, 10, 0, 0), b.at) << b.text;
        EXPECT_EQ(rank_tier(below, 10, 0, 0), b.below) << b.text;
    }
}

TEST(RankTier, PlacementsCountOnlyFromTheTopBound) {
    struct Case {
        float ordinal;
        std::uint32_t count;
        std::uint16_t global;
        std::uint16_t regional;
        std::uint8_t tier;
    };
    for (const Case& c : {
             Case{2191.75F, 10, 0, 12, 19}, Case{2191.75F, 10, 3, 0, 19}, Case{3000.0F, 10, 1, 1, 19},
             Case{std::nextafterf(2191.75F, 0.0F), 10, 1, 1, 15}, Case{2349.99F, 10, 0, 0, 17},
             Case{2350.0F, 10, 0, 0, 18}, Case{765.42F, 10, 0, 0, 1}, Case{-50.0F, 10, 0, 0, 1},
             Case{0.0F, 5, 0, 0, 1}, Case{3000.0F, 4, 1, 1, 0}, Case{1500.0F, 0, 0, 0, 0}, Case{1500.0F, 20, 0, 0, 7},
             Case{NAN, 10, 0, 0, 1},
         })
        EXPECT_EQ(rank_tier(c.ordinal, c.count, c.global, c.regional), c.tier)
            << c.ordinal << " " << c.count << " " << c.global << " " << c.regional;
}

}  // namespace
}  // namespace user
