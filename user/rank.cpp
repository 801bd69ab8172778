/*
 * Turns a rating ordinal into a tier from 0 to 19 by testing fixed single-precision thresholds
 * from the top down.
 */
#include "user/rank.h"

#include <array>

namespace user {
namespace {

struct TierBound {
    float at_least;
    std::uint8_t tier;
};

// Highest first; the literals are single precision on purpose, like the ordinal they meet.
constexpr std::array<TierBound, 14> kBounds{{
    {2136.28F, 15},
    {2073.67F, 14},
    {2003.92F, 13},
    {1927.03F, 12},
    {1843.0F, 11},
    {1751.83F, 10},
    {1653.52F, 9},
    {1548.07F, 8},
    {1435.48F, 7},
    {1315.75F, 6},
    {1188.88F, 5},
    {1054.87F, 4},
    {913.72F, 3},
    {765.43F, 2},
}};

}  // namespace

std::uint8_t rank_tier(float ordinal, std::uint32_t update_count, std::uint16_t global_placement,
                       std::uint16_t regional_placement) noexcept {
    // Too few rated matches gives 0 whatever the ordinal, even above 2191.75.
    if (update_count < 5) return 0;
    if (ordinal >= 2191.75F) {
        // A placement matters only in the top band: ordinal 2400 with global placement 3 gives 19,
        // with none gives 18.
        if (global_placement != 0 || regional_placement != 0) return 19;
        if (ordinal >= 2350.0F) return 18;
        if (ordinal >= 2275.0F) return 17;
        return 16;
    }
    // The first bound met is the highest tier reached: 1500.0 fails 1548.07, passes 1435.48 and
    // gives 7.
    for (const auto& bound : kBounds)
        if (ordinal >= bound.at_least) return bound.tier;
    return 1;
}

}  // namespace user
