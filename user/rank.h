#pragma once
// A player's standing on one ladder, the state of the rank fetch, and the tier rule.

#include <cstdint>

namespace user {

// All zero in a new slot and after logout.
struct LadderRank {
    float rating_ordinal = 0.0F;         // after the last known match
    std::uint32_t rating_update_count = 0;  // rated matches
    float rating_change = 0.0F;          // in the last fetched match (0 at login)
    std::uint16_t daily_global_placement = 0;    // 0 when none
    std::uint16_t daily_regional_placement = 0;  // 0 when none
    std::uint8_t rank = 0;               // tier by rank_tier, 0 to 19
    std::int8_t rank_change = 0;         // tier after the match minus tier before it
    std::uint8_t voided = 0;             // 1 when the service voided the match
};

enum class RankFetchStatus : std::uint32_t {
    Fetching = 0,    // a fetch thread is at work
    Fetched = 1,     // the last fetch stored a result
    NotFetched = 2,  // initial; also after logout and after a fetch that gave up
};

// The tier (0 to 19) of a rating ordinal. Every comparison is made in single precision: fewer
// than 5 rated matches is tier 0; from 2191.75 up, a daily placement gives 19, otherwise 16 to 18;
// below that the table of lower bounds, 1 under 765.43.
[[nodiscard]] std::uint8_t rank_tier(float ordinal, std::uint32_t update_count, std::uint16_t global_placement,
                                     std::uint16_t regional_placement) noexcept;

}  // namespace user
