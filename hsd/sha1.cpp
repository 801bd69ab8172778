// SHA1_Init and its siblings are marked deprecated in favour of EVP, whose per-digest overhead is
// what this class avoids (see sha1.h); they remain part of OpenSSL 3's interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "hsd/sha1.h"

namespace hsd {

Sha1::Sha1() : ctx_() { reset(); }

void Sha1::reset() { SHA1_Init(&ctx_); }

void Sha1::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) SHA1_Update(&ctx_, bytes.data(), bytes.size());
}

Digest Sha1::finish() {
    Digest digest{};
    SHA1_Final(digest.data(), &ctx_);
    return digest;
}

Digest Sha1::of(std::span<const std::uint8_t> bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.finish();
}

}  // namespace hsd
