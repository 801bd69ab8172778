// libFuzzer target: the UTF-8 check of incoming texts against a plain decoder written from the
// Unicode table of well-formed byte sequences.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ffi/utf8_check.h"

namespace {

// Length of the well-formed sequence at s[0..n), or 0 when there is none.
std::size_t well_formed(const unsigned char* s, std::size_t n) {
    const unsigned char b = s[0];
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < n && s[i] >= lo && s[i] <= hi; };
    if (b <= 0x7F) return 1;
    if (b >= 0xC2 && b <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (b == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (b == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (b == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (b == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t valid = 0;
    while (valid < size) {
        const std::size_t len = well_formed(s + valid, size - valid);
        if (!len) break;
        valid += len;
    }
    const auto error = ffi::check_utf8({reinterpret_cast<const char*>(data), size});
    if (valid == size) {
        if (error) std::abort();
        return 0;
    }
    if (!error || error->valid_up_to != valid) std::abort();
    // The check of the valid prefix alone passes; the reported bad sequence is 1 to 3 bytes, or
    // none when the input ends inside a character.
    if (ffi::check_utf8({reinterpret_cast<const char*>(data), valid})) std::abort();
    if (error->error_len) {
        if (*error->error_len < 1 || *error->error_len > 3 || valid + *error->error_len > size) std::abort();
    }
    return 0;
}
