// Decoding adapter blocks and comparing inputs: the zones of the sticks, the press point of the
// triggers and the buttons that count.

#include <gtest/gtest.h>

#include "input-suggestions/controller_input.h"

namespace input_suggestions {
namespace {

// Each helper starts from a zeroed input and sets only its own fields, so the two inputs of a case
// differ in nothing else.
GameInput stick(int x, int y) {
    GameInput in{};
    in.stick_x = static_cast<std::int8_t>(x);
    in.stick_y = static_cast<std::int8_t>(y);
    return in;
}

GameInput c_stick(int x, int y) {
    GameInput in{};
    in.c_stick_x = static_cast<std::int8_t>(x);
    in.c_stick_y = static_cast<std::int8_t>(y);
    return in;
}

GameInput triggers(int l, int r) {
    GameInput in{};
    in.l = static_cast<std::uint8_t>(l);
    in.r = static_cast<std::uint8_t>(r);
    return in;
}

GameInput buttons(int high, int low) {
    GameInput in{};
    in.buttons_high = static_cast<std::uint8_t>(high);
    in.buttons_low = static_cast<std::uint8_t>(low);
    return in;
}

struct DifferCase {
    const char* name;
    GameInput reference;
    GameInput candidate;
    bool differ;
};

// In test output, each parameterised case is named by its name field rather than by its bytes.
void PrintTo(const DifferCase& c, std::ostream* os) { *os << c.name; }

class Differ : public testing::TestWithParam<DifferCase> {};

TEST_P(Differ, ComparesWhatTheGameActsOn) {
    const DifferCase& c = GetParam();
    EXPECT_EQ(inputs_differ(c.reference, c.candidate), c.differ);
}

// The reference comes first, and only entering a zone counts, so stick_leaves_neutral and
// stick_returns_to_neutral differ only in their order. (22, -22) stays inside the ±23 neutral
// band. 63 falls short of 64, and the reference at 30 is already out of neutral. -55 is down for
// the C-stick (edge -53) but not for the main stick (edge -56). 0xE0 lies outside the 0x1F button
// mask and 0x80 outside 0x70.
INSTANTIATE_TEST_SUITE_P(
    Cases, Differ,
    testing::Values(
        DifferCase{"same_input", stick(10, 10), stick(10, 10), false},
        DifferCase{"stick_leaves_neutral", stick(0, 0), stick(30, 0), true},
        DifferCase{"stick_returns_to_neutral", stick(30, 0), stick(0, 0), false},
        DifferCase{"stick_within_neutral_zone", stick(0, 0), stick(22, -22), false},
        DifferCase{"y_leaves_neutral", stick(0, 0), stick(0, -23), true},
        DifferCase{"stick_beyond_rim_scales_to_80_and_is_beyond_64", stick(30, 0), stick(100, 0), true},
        DifferCase{"x_63_is_not_beyond_64", stick(30, 0), stick(63, 0), false},
        DifferCase{"x_64_is_beyond_64", stick(30, 0), stick(64, 0), true},
        DifferCase{"x_minus_64", stick(-30, 0), stick(-64, 0), true},
        DifferCase{"diagonal_scaled_below_64", stick(30, 30), stick(70, 70), true},  // 56.6 each: up zone 53
        DifferCase{"diagonal_scaled_down", stick(30, -30), stick(70, -70), true},  // -56.6 is beyond -56
        DifferCase{"main_y_minus_55_is_not_down", stick(0, -30), stick(0, -55), false},
        DifferCase{"main_y_minus_56_is_down", stick(0, -30), stick(0, -56), true},
        DifferCase{"main_y_53_is_up", stick(0, 30), stick(0, 53), true},
        DifferCase{"c_y_minus_55_is_down", c_stick(0, -30), c_stick(0, -55), true},
        DifferCase{"c_y_minus_52_is_not_down", c_stick(0, -30), c_stick(0, -52), false},
        DifferCase{"c_leaves_neutral", c_stick(0, 0), c_stick(-23, 0), true},
        DifferCase{"c_returns", c_stick(-80, 0), c_stick(0, 0), false},
        DifferCase{"l_reaches_press_point", triggers(42, 0), triggers(43, 0), true},
        DifferCase{"l_released_below_press_point", triggers(43, 0), triggers(42, 0), true},
        DifferCase{"l_moves_while_pressed", triggers(50, 0), triggers(60, 0), false},
        DifferCase{"r_reaches_press_point", triggers(0, 10), triggers(0, 200), true},
        DifferCase{"a_pressed", buttons(0, 0), buttons(0x01, 0), true},
        DifferCase{"start_released", buttons(0x10, 0), buttons(0, 0), true},
        DifferCase{"unknown_high_bits_ignored", buttons(0, 0), buttons(0xE0, 0), false},
        DifferCase{"d_pad_alone_is_no_difference", buttons(0, 0), buttons(0, 0x0F), false},
        DifferCase{"z_pressed", buttons(0, 0), buttons(0, 0x10), true},
        DifferCase{"digital_l_released", buttons(0, 0x40), buttons(0, 0), true},
        DifferCase{"bit_7_of_low_byte_ignored", buttons(0, 0), buttons(0, 0x80), false}));

// Main stick: x differs by 200 and y by 5, giving 200. C-stick: x differs by 3 and y by 7, giving
// 7. Triggers: l is below the press point on both sides and counts as 0, while r differs by 50.
// The sum is the same in both orders and is zero for equal inputs.
TEST(InputDistance, AddsTheLargestAxisOfEachStickAndTheLargerPressedTrigger) {
    GameInput p{};
    GameInput q{};
    p.stick_x = -100;
    q.stick_x = 100;  // 200: signed bytes, no wrap
    p.stick_y = 5;
    p.c_stick_y = 7;
    q.c_stick_x = -3;
    p.l = 10;
    q.l = 42;  // both below 43: not counted
    p.r = 40;
    q.r = 90;  // 50
    EXPECT_EQ(input_distance(p, q), 200u + 7u + 50u);
    EXPECT_EQ(input_distance(q, p), 200u + 7u + 50u);
    EXPECT_EQ(input_distance(p, p), 0u);
}

// Sticks are centred on raw 128 and triggers rest at 0. The status, 3 unless given, decides
// whether a block decodes at all.
ControllerOrigin centred_origin(std::uint8_t status = 3) { return ControllerOrigin{128, 128, 128, 128, 0, 0, status}; }

TEST(AdapterBlock, GathersTheButtonWordAndCentresTheSticks) {
    // Sticks: 200 - 128 = 72 and 28 - 128 = -100. Triggers: 100 against rest 20 gives 80, and 30
    // against rest 40 gives 0.
    const AdapterPortBlock block{0x10, 0xA5, 0x0F, 200, 28, 129, 126, 100, 30};
    const auto input = adapter_block_to_input(block, ControllerOrigin{128, 128, 128, 128, 20, 40, 3});
    ASSERT_TRUE(input);
    // buttons 1 0xA5: A and X (bits 0, 2) and d-pad right and up (bits 5, 7); buttons 2 0x0F: Start, Z, R, L.
    EXPECT_EQ(input->buttons_high, 0x05 | 0x10);
    EXPECT_EQ(input->buttons_low, 0x0A | 0x10 | 0x20 | 0x40);
    EXPECT_EQ(input->stick_x, 72);
    EXPECT_EQ(input->stick_y, -100);
    EXPECT_EQ(input->c_stick_x, 0);  // (1, -2) lies in the dead zone
    EXPECT_EQ(input->c_stick_y, 0);
    EXPECT_EQ(input->l, 80);
    EXPECT_EQ(input->r, 0);  // below its rest value
}

struct BlockCase {
    const char* name;
    AdapterPortBlock block;
    ControllerOrigin origin;
    bool decoded;
    GameInput expected;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class Block : public testing::TestWithParam<BlockCase> {};

// When a case should not decode, only the absence of a result is checked.
TEST_P(Block, Decodes) {
    const BlockCase& c = GetParam();
    const auto input = adapter_block_to_input(c.block, c.origin);
    ASSERT_EQ(input.has_value(), c.decoded);
    if (input) {
        EXPECT_TRUE(same_input(*input, c.expected));
    }
}

// Sets both sticks and leaves everything else zero, which is what a block with no buttons and no
// trigger travel decodes to.
GameInput sticks(int x, int y, int cx, int cy) {
    GameInput in = stick(x, y);
    in.c_stick_x = static_cast<std::int8_t>(cx);
    in.c_stick_y = static_cast<std::int8_t>(cy);
    return in;
}

// Status 0x04 is under 16, so the block's 0xFF buttons and extreme axes are ignored. 130 and 126
// centre to (2, -2), which is cleared, while 131 gives (3, -2), and both axes stay. The off-centre
// origin gives 140 - 135 = 5, 128 - 120 = 8 and 100 - 90 = 10. Raw 0 against origin 255, and raw
// 255 against origin 0, are 255 apart and saturate to -128 and 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, Block,
    testing::Values(
        BlockCase{"origin_status_not_3", {0x10, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, centred_origin(2), false, {}},
        BlockCase{"no_controller_is_released", {0x04, 0xFF, 0xFF, 255, 0, 255, 0, 255, 255}, centred_origin(), true,
                  GameInput{}},
        BlockCase{"within_two_of_origin_is_zero", {0x14, 0, 0, 130, 126, 128, 128, 0, 0}, centred_origin(), true,
                  GameInput{}},
        BlockCase{"one_axis_beyond_two_keeps_both", {0x14, 0, 0, 131, 126, 128, 128, 0, 0}, centred_origin(), true,
                  sticks(3, -2, 0, 0)},
        BlockCase{"off_centre_origin", {0x10, 0, 0, 140, 128, 100, 128, 0, 0},
                  ControllerOrigin{135, 120, 90, 128, 0, 0, 3}, true, sticks(5, 8, 10, 0)},
        BlockCase{"saturates_low", {0x10, 0, 0, 0, 128, 128, 128, 0, 0}, ControllerOrigin{255, 128, 128, 128, 0, 0, 3},
                  true, sticks(-128, 0, 0, 0)},
        BlockCase{"saturates_high", {0x10, 0, 0, 255, 128, 128, 128, 0, 0}, ControllerOrigin{0, 128, 128, 128, 0, 0, 3},
                  true, sticks(127, 0, 0, 0)}));

}  // namespace
}  // namespace input_suggestions
