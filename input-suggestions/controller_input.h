#pragma once
// The controller input of the game (GameInput, eight bytes) and what the library computes on it:
// decoding a raw adapter block against the controller's origin, whether a new input differs enough
// from a reference to be worth suggesting, and a distance between two inputs.
//
// Pure functions: no state, no allocation, any thread.

#include <cstdint>
#include <optional>

#include "ffi/glisso_extensions.h"

static_assert(alignof(GameInput) == 1, "GameInput sits at 4-byte boundaries inside the records");
static_assert(alignof(ControllerOrigin) == 1);

namespace input_suggestions {

// Byte 0 of GameInput.
inline constexpr std::uint8_t BUTTONS_ABXY_START = 0x1F;
// Byte 1 of GameInput: Z, R and L; the d-pad (0x0F) is not compared.
inline constexpr std::uint8_t BUTTONS_ZRL = 0x70;
// Analog trigger value from which a trigger counts as pressed.
inline constexpr std::uint8_t TRIGGER_PRESSED = 43;

// One port's nine bytes of a raw adapter report.
struct AdapterPortBlock {
    std::uint8_t status;  // 16 or more: a controller is connected
    std::uint8_t buttons_1;
    std::uint8_t buttons_2;
    std::uint8_t stick_x;
    std::uint8_t stick_y;
    std::uint8_t c_stick_x;
    std::uint8_t c_stick_y;
    std::uint8_t l;
    std::uint8_t r;
};
static_assert(sizeof(AdapterPortBlock) == 9);

// The block as the game would see it, calibrated against `origin`; nothing when the origin's
// status is not 3. A block without a controller decodes as a released controller.
[[nodiscard]] std::optional<GameInput> adapter_block_to_input(const AdapterPortBlock& block,
                                                              const ControllerOrigin& origin) noexcept;

// Whether `candidate` differs from `reference` in a way the game would act on: a button (not the
// d-pad), a trigger crossing its press point either way, or a stick entering a zone that the
// reference was not in (returning towards neutral is no difference).
[[nodiscard]] bool inputs_differ(const GameInput& reference, const GameInput& candidate) noexcept;

// Largest main-stick axis difference + largest C-stick axis difference + the larger trigger
// difference (a trigger counts only when one of the two values is pressed).
[[nodiscard]] std::uint32_t input_distance(const GameInput& p, const GameInput& q) noexcept;

[[nodiscard]] inline bool same_input(const GameInput& a, const GameInput& b) noexcept {
    return a.buttons_high == b.buttons_high && a.buttons_low == b.buttons_low && a.stick_x == b.stick_x &&
           a.stick_y == b.stick_y && a.c_stick_x == b.c_stick_x && a.c_stick_y == b.c_stick_y && a.l == b.l &&
           a.r == b.r;
}

}  // namespace input_suggestions
