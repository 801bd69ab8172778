/*
 * Checks UTF-8 in one forward pass and stops at the first bad sequence, reporting where it starts
 * and either how many bytes were read when it failed or nothing if the input ran out first.
 * debug_string turns that result into fixed text.
 */
#include "ffi/utf8_check.h"

namespace ffi {

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // Only C2–DF, E0–EF and F0–F4 can start a sequence. C0, C1, F5 and above, and a stray
        // continuation byte 80–BF all fail at once with length 1.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;  // no overlong three-byte forms
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;  // no overlong four-byte forms
            if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k <= need; ++k) {
            // Running out of input gives no length: "ok\xe2\x82" has i=2, needs 2, and hits the
            // end at k=2, so the result is {2, None}.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const unsigned char b = s[i + k];
            // Only the first continuation byte uses the narrowed range; later ones always take
            // 80–BF.
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            // The length is k, counting the lead byte: "ok\xe2\x82x" fails at k=2 and gives
            // Some(2).
            if (b < min || b > max) return Utf8Error{i, static_cast<std::uint8_t>(k)};
        }
        i += need + 1;
    }
    return std::nullopt;
}

std::string debug_string(const Utf8Error& error) {
    std::string out = "Utf8Error { valid_up_to: " + std::to_string(error.valid_up_to) + ", error_len: ";
    out += error.error_len ? "Some(" + std::to_string(*error.error_len) + ")" : std::string("None");
    out += " }";
    return out;
}

}  // namespace ffi
