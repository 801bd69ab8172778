/*
 * Parses minisign key and signature files and checks signatures with libsodium. Both parsers split
 * the text with lines_of, Base64-decode fixed lines and copy fixed-size fields out of the decoded
 * bytes. verify_minisign first compares key ids. It then checks the signature over the data, or
 * over its BLAKE2b hash in the prehashed form. Last, it checks the global signature over the
 * signature bytes followed by the trusted comment.
 */
#include "launcher/src/online/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "launcher/src/online/base64.h"
#include "launcher/src/online/sodium_init.h"

namespace launcher::online {
namespace {

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files parse the same way. A final
// newline adds no empty line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

// Walks the bytes last to first, so the text reverses the stored order: bytes 01 02 … 08 print as
// 0807060504030201.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the update public key is not a minisign public key file"));
    // The decoded key must be 42 bytes: the two algorithm bytes "Ed", an 8-byte key id at offset 2
    // and the 32-byte public key at offset 10.
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    const auto lines = lines_of(text);
    auto bad = [](std::string_view why) { return std::unexpected(fmt::format("invalid update signature: {}", why)); };
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return bad("not a minisign signature file");
    const auto raw = base64_decode(lines[1]);
    // The decoded signature must be 74 bytes: the algorithm ("ED" prehashed or "Ed" legacy), the
    // key id at offset 2 and the 64-byte signature at offset 10.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
        return bad("unknown signature algorithm");
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad("the trusted comment has no valid signature");
    MinisignSignature sig;
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> data) {
    ensure_sodium();
    // Compared first, so a file signed with another key gets its own message rather than a plain
    // mismatch.
    if (sig.key_id != key.key_id)
        return std::unexpected(fmt::format("the update was signed with another key (key id {}, expected {})",
                                           key_id_text(sig.key_id), key_id_text(key.key_id)));
    int ok;
    if (sig.prehashed) {
        // crypto_generichash is BLAKE2b; with a BYTES_MAX (64-byte) output and no key it yields
        // the digest that the prehashed form signs.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.public_key.data());
    } else {
        ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.public_key.data());
    }
    if (ok != 0) return std::unexpected(std::string("the update's signature does not match its content"));
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // changing either one fails this check.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.public_key.data()) != 0)
        return std::unexpected(std::string("the update's trusted comment does not match its signature"));
    return {};
}

}  // namespace launcher::online
