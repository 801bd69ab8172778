#pragma once
// minisign signatures, checked with libsodium: the public key file, the signature file in both
// forms (prehashed "ED": Ed25519 over the BLAKE2b-512 of the data; legacy "Ed": over the data
// itself), the key id, and the trusted comment's global signature. Pure, any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace launcher::online {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// From the text of a public key file (two lines: comment, Base64 key).
[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text);
// From the text of a signature file (four lines).
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Success only when the key ids agree, the signature covers exactly `data` and the global
// signature covers the signature and the trusted comment.
[[nodiscard]] std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                               std::span<const std::uint8_t> data);

// The key id as minisign prints it (16 upper-case hexadecimal digits).
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace launcher::online
