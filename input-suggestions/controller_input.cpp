/*
 * Turns a raw adapter port block into the game's eight-byte input and compares two such inputs.
 * Decoding reorders the two button bytes into the game's layout, subtracts the origin's centred
 * stick values from the block's, drops each trigger by its rest value and then applies a dead zone
 * to each stick. The comparisons work on decoded inputs: inputs_differ looks for a button, trigger
 * or stick state that the candidate enters and the reference lacks, and input_distance adds up
 * per-stick and trigger gaps.
 */
#include "input-suggestions/controller_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace input_suggestions {
namespace {

// Results outside the signed byte range are held at its ends, so -255 becomes -128 and 255 becomes
// 127.
std::int8_t saturate(int value) { return static_cast<std::int8_t>(std::clamp(value, -128, 127)); }

int centred(std::uint8_t raw) { return int{raw} - 128; }

// A raw value at or below the rest value reads as released: raw 30 with rest 40 gives 0, and raw
// 100 with rest 20 gives 80.
std::uint8_t trigger(std::uint8_t raw, std::uint8_t rest) { return raw > rest ? static_cast<std::uint8_t>(raw - rest) : 0; }

// Small readings around the origin are noise of a stick at rest.
void dead_zone(std::int8_t& x, std::int8_t& y) {
    // Both axes are cleared together only when both lie within ±2, so (1, -2) becomes (0, 0) but
    // (3, -2) is kept whole.
    if (x >= -2 && x <= 2 && y >= -2 && y <= 2) x = y = 0;
}

struct ScaledStick {
    float x;
    float y;
};

// A stick pushed beyond the rim of the gate is pulled back onto a circle of radius 80.
ScaledStick scaled(std::int8_t x, std::int8_t y) {
    const auto fx = static_cast<float>(x);
    const auto fy = static_cast<float>(y);
    float scale = 1.0f;
    // The origin keeps a scale of 1, so hypot's zero is never divided by. For example, (100, 0)
    // scales by 0.8 to 80, and (70, 70) has a length of about 99, so each axis becomes about 56.6.
    if (x != 0 || y != 0) scale = std::min(1.0f, 80.0f / std::hypot(fx, fy));
    return {fx * scale, fy * scale};
}

// Whether the candidate stick entered a zone the reference stick was not in.
bool stick_entered_zone(ScaledStick a, ScaledStick b, float down_threshold) {
    // A zone counts only on entry, with the reference outside it and the candidate inside. The
    // zones are: either axis at 23 or more from neutral, x at or beyond ±64, y at 53 or above, and
    // y at or below down_threshold.
    return (std::fabs(a.x) < 23.0f && std::fabs(b.x) >= 23.0f) || (std::fabs(a.y) < 23.0f && std::fabs(b.y) >= 23.0f) ||
           (a.x < 64.0f && b.x >= 64.0f) || (a.x > -64.0f && b.x <= -64.0f) || (a.y < 53.0f && b.y >= 53.0f) ||
           (a.y > down_threshold && b.y <= down_threshold);
}

std::uint32_t axis_distance(std::int8_t px, std::int8_t py, std::int8_t qx, std::int8_t qy) {
    // Each axis is widened to int before subtracting, so -100 against 100 gives 200 rather than
    // wrapping.
    return static_cast<std::uint32_t>(std::max(std::abs(int{px} - int{qx}), std::abs(int{py} - int{qy})));
}

std::uint32_t trigger_distance(std::uint8_t p, std::uint8_t q) {
    if (p < TRIGGER_PRESSED && q < TRIGGER_PRESSED) return 0;
    return static_cast<std::uint32_t>(std::abs(int{p} - int{q}));
}

}  // namespace

std::optional<GameInput> adapter_block_to_input(const AdapterPortBlock& block, const ControllerOrigin& origin) noexcept {
    if (origin.status != 3) return std::nullopt;

    std::uint16_t buttons = 0;
    int stick[4] = {0, 0, 0, 0};  // main x, main y, C x, C y, centred
    std::uint8_t raw_l = 0;
    std::uint8_t raw_r = 0;
    // Below 16, buttons and triggers stay zero and each stick axis stays at centred 0 (raw 128).
    // The origin is still subtracted below.
    if (block.status >= 16) {
        // buttons_1's low nibble becomes bits 8-11 and its high nibble bits 0-3. buttons_2's bit 0
        // becomes bit 12, bit 1 becomes bit 4, and bits 2-3 become bits 5-6. For example, 0xA5 and
        // 0x0F give a high byte of 0x15 and a low byte of 0x7A.
        buttons = static_cast<std::uint16_t>(((block.buttons_1 & 0x0F) << 8) | ((block.buttons_1 >> 4) & 0x0F) |
                                             ((block.buttons_2 & 0x01) << 12) | ((block.buttons_2 & 0x02) << 3) |
                                             ((block.buttons_2 & 0x0C) << 3));
        stick[0] = centred(block.stick_x);
        stick[1] = centred(block.stick_y);
        stick[2] = centred(block.c_stick_x);
        stick[3] = centred(block.c_stick_y);
        raw_l = block.l;
        raw_r = block.r;
    }

    GameInput input{};
    input.buttons_high = static_cast<std::uint8_t>(buttons >> 8);
    input.buttons_low = static_cast<std::uint8_t>(buttons & 0xFF);
    // The subtraction is done in int before saturating, so raw 0 against an origin of 255 gives
    // -255, which is held at -128.
    input.stick_x = saturate(stick[0] - centred(origin.x));
    input.stick_y = saturate(stick[1] - centred(origin.y));
    input.c_stick_x = saturate(stick[2] - centred(origin.c_x));
    input.c_stick_y = saturate(stick[3] - centred(origin.c_y));
    input.l = trigger(raw_l, origin.l);
    input.r = trigger(raw_r, origin.r);
    dead_zone(input.stick_x, input.stick_y);
    dead_zone(input.c_stick_x, input.c_stick_y);
    return input;
}

bool inputs_differ(const GameInput& a, const GameInput& b) noexcept {
    if (((a.buttons_high ^ b.buttons_high) & BUTTONS_ABXY_START) != 0) return true;
    if (((a.buttons_low ^ b.buttons_low) & BUTTONS_ZRL) != 0) return true;
    if ((a.l >= TRIGGER_PRESSED) != (b.l >= TRIGGER_PRESSED)) return true;
    if ((a.r >= TRIGGER_PRESSED) != (b.r >= TRIGGER_PRESSED)) return true;
    // Scaled units: the main stick's down zone begins at -56 and the C-stick's at -53.
    if (stick_entered_zone(scaled(a.stick_x, a.stick_y), scaled(b.stick_x, b.stick_y), -56.0f)) return true;
    return stick_entered_zone(scaled(a.c_stick_x, a.c_stick_y), scaled(b.c_stick_x, b.c_stick_y), -53.0f);
}

std::uint32_t input_distance(const GameInput& p, const GameInput& q) noexcept {
    return axis_distance(p.stick_x, p.stick_y, q.stick_x, q.stick_y) +
           axis_distance(p.c_stick_x, p.c_stick_y, q.c_stick_x, q.c_stick_y) +
           std::max(trigger_distance(p.l, q.l), trigger_distance(p.r, q.r));
}

}  // namespace input_suggestions
