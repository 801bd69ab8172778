// One remote player's record: the predictions it gives from a full ring against the plain search,
// and the ring's bound and pruning.

#include <gtest/gtest.h>

#include <random>

#include "input-suggestions/remote_suggestions.h"

namespace input_suggestions {
namespace {

// The low byte of n goes to stick_x and the next byte to stick_y, so each of up to 600 entries in
// a round can be told apart.
GameInput tagged(int n) {
    GameInput in{};
    in.stick_x = static_cast<std::int8_t>(n);
    in.stick_y = static_cast<std::int8_t>(n >> 8);
    return in;
}

// The single pass of `fill` must give what seven searches give, ties and carried slots included.
TEST(RemoteSuggestions, FillAgreesWithTheSearchOnRandomRings) {
    // A fixed seed makes every run check the same 200 rings.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        RemoteSuggestions remote(0);
        const int base = 1000;
        // A real input at 1000 lets suggestions for 1001..1120 be stored. Every random frame here,
        // 1001..1012, is accepted, and more than 512 entries make the ring drop its oldest.
        static_cast<void>(remote.on_real_input(base, GameInput{}));
        const int entries = std::uniform_int_distribution<int>(0, 600)(random);
        for (int i = 0; i < entries; ++i) {
            const int frame = base + std::uniform_int_distribution<int>(1, 12)(random);
            // Only seven sequence values, so ties are common and the newer-entry rule is
            // exercised.
            const auto sequence = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 6)(random));
            remote.on_suggestion(frame, sequence, tagged(i));
        }
        // Asked frames 998..1006 put the seven-frame windows partly before, across and past the
        // stored frames, so some slots stay empty and others carry forward.
        const int asked = base + std::uniform_int_distribution<int>(-2, 6)(random);
        PredictionSlots slots;
        // Tag 77 marks a slot fill left untouched; such a slot must have no result from best_in.
        slots.fill(PredictionInput{GameInput{}, 77});
        remote.fill(asked, slots);
        for (int k = 1; k <= PREDICTION_SLOTS; ++k) {
            const auto best = remote.best_in(asked, std::int64_t{asked} + k);
            const PredictionInput& slot = slots[static_cast<std::size_t>(k - 1)];
            if (best) {
                EXPECT_EQ(slot.tag, 0u);
                EXPECT_EQ(slot.input.stick_x, best->input.stick_x) << round << " " << k;
                EXPECT_EQ(slot.input.stick_y, best->input.stick_y) << round << " " << k;
            } else {
                EXPECT_EQ(slot.tag, 77u) << round << " " << k;
            }
        }
    }
}

TEST(RemoteSuggestions, RingKeepsTheNewest512InOrder) {
    RemoteSuggestions remote(0);
    static_cast<void>(remote.on_real_input(10, GameInput{}));
    // Frames 11..130 all lie within the 120 frames after real input 10. The 513th push drops the
    // entry with sequence 0.
    for (int i = 0; i < 513; ++i) remote.on_suggestion(11 + i % 120, static_cast<std::uint32_t>(i), tagged(i));
    ASSERT_EQ(remote.size(), RING_CAPACITY);
    EXPECT_EQ(remote.at(0).sequence, 1u);  // the 513th dropped the first
    EXPECT_EQ(remote.at(511).sequence, 512u);
}

TEST(RemoteSuggestions, RealInputPrunesFramesUpToItsOwnAndKeepsTheOrderOfTheRest) {
    RemoteSuggestions remote(0);
    // With no real input, frames 1..120 are accepted. The real input at 5 prunes 5, 3 and 4 and
    // keeps 9, 7 and 6 in arrival order.
    for (const int frame : {5, 3, 9, 4, 7, 6}) remote.on_suggestion(frame, static_cast<std::uint32_t>(frame), tagged(frame));
    static_cast<void>(remote.on_real_input(5, GameInput{}));
    ASSERT_EQ(remote.size(), 3u);
    EXPECT_EQ(remote.at(0).frame, 9);
    EXPECT_EQ(remote.at(1).frame, 7);
    EXPECT_EQ(remote.at(2).frame, 6);
}

TEST(RemoteSuggestions, WindowsAtTheEndsOfTheFrameRangeDoNotWrap) {
    constexpr std::int32_t top = INT32_MAX;
    RemoteSuggestions remote(0);
    // The suggestion at INT32_MAX is 10 frames after the real input. Asked at top - 3 it sits at
    // offset 3, so slots 0 and 1 keep tag 9 and slots 2..6 carry it.
    static_cast<void>(remote.on_real_input(top - 10, GameInput{}));
    remote.on_suggestion(top, 1, tagged(1));
    EXPECT_EQ(remote.size(), 1u);
    PredictionSlots slots;
    slots.fill(PredictionInput{GameInput{}, 9});
    remote.fill(top - 3, slots);
    EXPECT_EQ(slots[1].tag, 9u);
    EXPECT_EQ(slots[2].tag, 0u);
    EXPECT_EQ(slots[6].tag, 0u);

    RemoteSuggestions low(0);
    static_cast<void>(low.on_real_input(INT32_MIN, GameInput{}));
    low.on_suggestion(INT32_MIN + 1, 1, tagged(1));
    // The lower bound INT32_MIN - 1 exists only in 64 bits; the window must still find the entry
    // at INT32_MIN + 1.
    EXPECT_TRUE(low.best_in(std::int64_t{INT32_MIN} - 1, INT32_MIN + 1));
}

}  // namespace
}  // namespace input_suggestions
