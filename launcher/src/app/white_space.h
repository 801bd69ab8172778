#pragma once
// Trimming by the Unicode White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) on UTF-8 text. Bytes that do not decode
// as UTF-8 are never white space. Pure functions; the results are views into the argument.

#include <string_view>

namespace launcher {

[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// Equal length and equal bytes after mapping A-Z to a-z.
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace launcher
