/*
 * Formats practice options for the log and reads the emulator's OnlineDelay ini value.
 * parse_ini_u8 does a strict decimal parse, and online_delay_from either falls back to the default
 * or caps the parsed number.
 */
#include "launcher/src/practice/practice_options.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

namespace launcher {

std::string debug_form(const Options& options) {
    return fmt::format("Options {{ level: {}, character: {}, input_delay: {} }}", options.level,
                       common::debug_quote(options.character), options.input_delay);
}

std::optional<std::uint8_t> parse_ini_u8(std::string_view value) {
    // Only one '+' is removed, so "++1" leaves "+1" and fails at the digit check.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    unsigned number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checking after every digit keeps the value small: "300" is rejected at its third digit,
        // and a digit run of any length stops before unsigned overflow.
        if (number > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(number);
}

std::uint8_t online_delay_from(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_ONLINE_DELAY;
    auto number = parse_ini_u8(*value);
    if (!number) return DEFAULT_ONLINE_DELAY;
    // For example, "20" parses to 20 and is capped to 15, while "300" never parses and gives 2.
    return std::min(*number, MAX_ONLINE_DELAY);
}

}  // namespace launcher
