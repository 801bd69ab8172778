/*
 * Moves texts across the export boundary. Incoming C strings are checked as UTF-8 and copied into
 * owned strings. Outgoing texts are copied into single raw blocks, and free_text_out later works
 * out each block's size again from its length.
 */
#include "ffi/bridge.h"

#include <cstring>
#include <new>

#include "common/fatal.h"
#include "dolphin/log.h"
#include "ffi/utf8_check.h"

namespace ffi {

// `text` must be non-null and NUL-terminated, because strlen reads up to the first NUL.
std::string bridge_c_string(const char* text, std::string_view export_name, std::string_view argument) {
    const std::string_view bytes(text, std::strlen(text));
    if (const auto error = check_utf8(bytes)) {
        logging::error(logging::GLISSO_EXT_ONLINE,
                       logging::message("[{}] Failed to bridge {}, will panic", export_name, argument),
                       logging::field("error", *error));
        common::fatal("Unable to bridge necessary type, panicing");
    }
    return std::string(bytes);
}

char* text_out(std::string_view text) {
    // An embedded NUL would make the caller, and free_text_out, see a shorter text than the block
    // holds.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    auto* out = static_cast<char*>(::operator new(text.size() + 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void free_text_out(char* text) noexcept {
    if (!text) return;
    // The block is as long as the text plus its NUL: the caller must hand it back unchanged.
    const std::size_t size = std::strlen(text) + 1;
    text[0] = '\0';
    ::operator delete(text, size);
}

}  // namespace ffi
