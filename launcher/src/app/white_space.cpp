/*
 * Trims UTF-8 text by the Unicode White_Space property and compares ASCII text without regard to
 * case. The forward trim decodes one character at each position until one is not white space. The
 * backward trim steps back over continuation bytes to find where the last character begins,
 * decodes it forward and accepts it only if it ends exactly at the current end. Malformed
 * sequences count as non-white-space, so trimming stops at them.
 */
#include "launcher/src/app/white_space.h"

#include <cstddef>
#include <cstdint>

namespace launcher {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the white-space character starting at `i`, or 0 when the character there is not
// white space (or not well-formed UTF-8). Every White_Space character is at most 3 bytes long.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const std::uint8_t b0 = byte_at(text, i);
    if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
    if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() && is_continuation(byte_at(text, i + 1))) {
        const char32_t c = (char32_t{b0} & 0x1F) << 6 | (byte_at(text, i + 1) & 0x3F);
        // The c >= 0x80 check turns away overlong forms: C0 A0 decodes to 0x20 but gives 0, while
        // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, length 2.
        return c >= 0x80 && is_white_space(c) ? 2 : 0;
    }
    if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size() && is_continuation(byte_at(text, i + 1)) &&
        is_continuation(byte_at(text, i + 2))) {
        const char32_t c =
            (char32_t{b0} & 0x0F) << 12 | (char32_t{byte_at(text, i + 1)} & 0x3F) << 6 | (byte_at(text, i + 2) & 0x3F);
        // For example, E3 80 80 gives (0x3 << 12) | 0 | 0 = 0x3000, the ideographic space, length
        // 3; values under 0x800 here are overlong and give 0.
        return c >= 0x800 && is_white_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    std::size_t start = end;
    // Steps back at most three bytes, since no White_Space character is longer; if all three are
    // continuation bytes, the decode from there fails and gives 0.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        start = end - n;
        if (!is_continuation(byte_at(text, start))) break;
    }
    if (start == end) return 0;
    const std::size_t len = white_space_at(text, start);
    // A character that decodes but ends before `end` means stray bytes follow it, so nothing is
    // trimmed.
    return start + len == end ? len : 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = white_space_at(text, i);
        if (len == 0) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t len = white_space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace launcher
