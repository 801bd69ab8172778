#pragma once
// The secrets of one browser sign-in: the `state` that every callback must carry back, and the
// PKCE verifier with its S256 challenge (RFC 7636). Any thread.

#include <string>
#include <string_view>

namespace launcher::online {

struct SignInSecrets {
    std::string state;      // 43 Base64url characters
    std::string verifier;   // 43 Base64url characters; secret until the token exchange
    std::string challenge;  // Base64url(SHA-256(verifier)), 43 characters
};

// 32 bytes from the system's cryptographic random source, Base64url without padding.
[[nodiscard]] std::string random_token();
// Base64url without padding of SHA-256 over the verifier's ASCII characters.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);
// Two independent draws (state first, then verifier) and the challenge.
[[nodiscard]] SignInSecrets make_sign_in_secrets();

}  // namespace launcher::online
