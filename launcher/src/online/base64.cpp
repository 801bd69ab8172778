/*
 * Wraps libsodium's Base64 codecs: encoding uses the URL-safe alphabet without padding, decoding
 * uses the standard padded alphabet. Both call ensure_sodium before any libsodium call.
 */
#include "launcher/src/online/base64.h"

#include <sodium.h>

#include "launcher/src/online/sodium_init.h"

namespace launcher::online {

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    ensure_sodium();
    // An upper bound on the decoded size: 8 characters give a 9-byte buffer for at most 6 bytes,
    // and len later trims it.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // libsodium stops at the first character it cannot use, so a text with trailing bytes would
    // otherwise decode its prefix; end must reach the text's end.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace launcher::online
