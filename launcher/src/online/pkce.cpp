/*
 * Builds sign-in secrets with libsodium: two random 32-byte tokens and the SHA-256 challenge of
 * the second, all as unpadded Base64url.
 */
#include "launcher/src/online/pkce.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "launcher/src/online/base64.h"
#include "launcher/src/online/sodium_init.h"

namespace launcher::online {

std::string random_token() {
    ensure_sodium();
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // 32 bytes encode to 43 characters: 256 bits at 6 bits per character, rounded up.
    auto token = base64url_encode(bytes);
    // The raw bytes are wiped once encoded, so only the text leaves this function.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

std::string pkce_challenge(std::string_view verifier) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64url_encode(digest);
}

SignInSecrets make_sign_in_secrets() {
    SignInSecrets s;
    s.state = random_token();
    s.verifier = random_token();
    s.challenge = pkce_challenge(s.verifier);
    return s;
}

}  // namespace launcher::online
