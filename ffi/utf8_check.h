#pragma once
// The UTF-8 check of texts that cross into the library, with the position of the first fault.
// Kept free of the project's other headers so that the fuzz target builds with any compiler.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ffi {

struct Utf8Error {
    std::size_t valid_up_to;  // the bytes before this offset are valid UTF-8
    // Length of the invalid sequence that starts at valid_up_to (1 to 3), or nothing when the
    // input ended in the middle of a character.
    std::optional<std::uint8_t> error_len;
};

// Nothing when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// "Utf8Error { valid_up_to: 3, error_len: Some(1) }" (or "None").
[[nodiscard]] std::string debug_string(const Utf8Error& error);

}  // namespace ffi
