#pragma once
// Texts crossing the exported interface.
//
// In: `bridge_c_string` copies a NUL-terminated argument into an owned text. A text that is not
// UTF-8 is a fatal error: first one ERROR event (target GLISSO_EXT_ONLINE)
// "[<export>] Failed to bridge <argument>, will panic" with the field `error`, then the fatal
// error "Unable to bridge necessary type, panicing".
//
// Out: `text_out` allocates the NUL-terminated copy that an export hands to the caller; the
// caller gives it back, unchanged, to glsrx_mm_free_string, which releases exactly the block that
// the text's length says (`free_text_out`).

#include <string>
#include <string_view>

namespace ffi {

[[nodiscard]] std::string bridge_c_string(const char* text, std::string_view export_name, std::string_view argument);

// A copy for the caller, or null when `text` holds a NUL byte (it could not be read back whole).
[[nodiscard]] char* text_out(std::string_view text);

// Releases a text made by text_out; null does nothing.
void free_text_out(char* text) noexcept;

}  // namespace ffi
