#pragma once
// Small text helpers shared by both deliverables.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subsequence with U+FFFD (the WHATWG/Unicode
// "maximal subpart" rule).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The debug form of a text: in double quotes; backslash and double quote escaped with a
// backslash; \t \r \n \0 and other non-printable characters as escapes (\u{..}); every
// printable character, non-ASCII included, as it is.
[[nodiscard]] std::string debug_quote(std::string_view text);

// Some("<debug_quote>") or None.
[[nodiscard]] std::string debug_option(const std::optional<std::string>& text);

}  // namespace common
