#pragma once
// Base64 forms used by the online code: the URL-safe alphabet without padding (RFC 4648 section
// 5; sign-in state, PKCE verifier and challenge) and the standard padded alphabet (section 4;
// minisign keys and signatures). Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::online {

[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Standard alphabet with padding; none for anything else (wrong characters, bad length or
// padding, white space inside).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace launcher::online
