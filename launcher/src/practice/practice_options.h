#pragma once
// The parameters of one practice run and the number form of the emulator's ini values that they
// are read with. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct Options {
    std::uint8_t level = 4;        // practiceLevel, 1 to 9
    std::string character;         // pelkoCharacter as read: A-Z, or "" for a random character
    std::uint8_t input_delay = 2;  // the online delay, 0 to 15
};

// The form used in the launcher's log:
// Options { level: 4, character: "", input_delay: 2 }
[[nodiscard]] std::string debug_form(const Options& options);

// An ini value as an unsigned 8-bit decimal number: an optional leading "+", then one or more
// digits, at most 255. Anything else (a sign "-", blanks, letters, 256) is none.
[[nodiscard]] std::optional<std::uint8_t> parse_ini_u8(std::string_view value);

inline constexpr std::uint8_t DEFAULT_ONLINE_DELAY = 2;
inline constexpr std::uint8_t MAX_ONLINE_DELAY = 15;

// The online delay from the value of [Glisso] OnlineDelay (none when the key is missing): the
// number capped at 15, or 2 when the value does not parse.
[[nodiscard]] std::uint8_t online_delay_from(const std::optional<std::string>& value);

}  // namespace launcher
