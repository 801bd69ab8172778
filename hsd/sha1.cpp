#include "hsd/sha1.h"

#include <openssl/evp.h>

#include "common/fatal.h"

namespace hsd {
namespace {

const EVP_MD* sha1_md() {
    // Fetched once; the default provider always has SHA-1.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!md) common::fatal("SHA-1 digest unavailable");
    return md;
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::reset() {
    if (EVP_DigestInit_ex2(ctx_, sha1_md(), nullptr) != 1) common::fatal("SHA-1 digest unavailable");
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

Digest Sha1::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    return digest;
}

Digest Sha1::of(std::span<const std::uint8_t> bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.finish();
}

}  // namespace hsd
