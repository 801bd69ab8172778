#include "common/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

struct Decoded {
    char32_t code_point;  // valid only when `valid`
    std::size_t length;   // bytes taken: the sequence, or the maximal invalid subpart (>= 1)
    bool valid;
};

// Decodes one scalar value at the start of `s` (non-empty) by the Unicode well-formedness table.
Decoded decode(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) return {0, i, false};
        const auto b = static_cast<std::uint8_t>(s[i]);
        // Only the second byte has a narrowed range; later ones are plain continuations.
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, i, true};
}

struct Range {
    char32_t first;
    char32_t last;
};

// Characters that do not print: controls, separators other than the blank, format characters,
// private use and noncharacters. Everything else (letters of every script, marks, symbols)
// stands as it is in the debug form.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool is_printable(char32_t cp) {
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters at the end of every plane
    for (const Range& r : kNonPrintable) {
        if (cp < r.first) return true;
        if (cp <= r.last) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        // Runs of ASCII are the common case.
        if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const Decoded d = decode(bytes);
        if (!d.valid) return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (d.valid) {
            out.append(bytes.substr(0, d.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.valid) {
            // Bytes that are not UTF-8 (a path can hold them) appear as byte escapes.
            for (std::size_t i = 0; i < d.length; ++i)
                out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
            text.remove_prefix(d.length);
            continue;
        }
        const char32_t cp = d.code_point;
        switch (cp) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (is_printable(cp)) {
                out.append(text.substr(0, d.length));
            } else {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            }
        }
        text.remove_prefix(d.length);
    }
    out += '"';
    return out;
}

std::string debug_option(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + debug_quote(*text) + ")";
}

}  // namespace common
