// SHA1_Init and its siblings are marked deprecated in favour of EVP, whose per-digest overhead is
// what this class avoids (see sha1.h); they remain part of OpenSSL 3's interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "hsd/sha1.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/fatal.h"

#include "hsd/archive.h"

namespace hsd {

Sha1::Sha1() : ctx_() { reset(); }

void Sha1::reset() {
    // SHA1_Init's values, set in place: it would also clear the context's block buffer, of which
    // nothing is read before it is written, once per digest.
    ctx_.h0 = 0x67452301U;
    ctx_.h1 = 0xEFCDAB89U;
    ctx_.h2 = 0x98BADCFEU;
    ctx_.h3 = 0x10325476U;
    ctx_.h4 = 0xC3D2E1F0U;
    ctx_.Nl = 0;
    ctx_.Nh = 0;
    ctx_.num = 0;
}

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

Digest Sha1::state_digest() const {
    Digest digest;
#if defined(__SSE2__)
    static_assert(offsetof(SHA_CTX, h3) == offsetof(SHA_CTX, h0) + 12 && sizeof(SHA_LONG) == 4);
    // The first 16 bytes in one store: the digest is read soon after, in wider pieces than single
    // words, and a load that spans several pending stores waits for all of them.
    __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ctx_.h0));
    words = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
    words = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xB1), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digest.data()), words);
#else
    store_be32(digest.data(), ctx_.h0);
    store_be32(digest.data() + 4, ctx_.h1);
    store_be32(digest.data() + 8, ctx_.h2);
    store_be32(digest.data() + 12, ctx_.h3);
#endif
    store_be32(digest.data() + 16, ctx_.h4);
    return digest;
}

Digest Sha1::finish_gathered(std::span<std::uint8_t> buffer, std::size_t length) {
    const std::size_t padded = (length + 8) / 64 * 64 + 64;
    if (ctx_.num != 0 || buffer.size() < length + kPaddingRoom) {
        update(buffer.first(length));
        return finish();
    }
    std::uint8_t* const message = buffer.data();
    // The zeros of the padding fill at most 63 bytes: cleared as a fixed 64, which the compiler
    // writes inline, rather than by a call per digest.
    std::memset(message + length, 0, 64);
    message[length] = 0x80;
    const std::uint64_t bits = ((std::uint64_t{ctx_.Nh} << 32) | ctx_.Nl) + std::uint64_t{length} * 8;
    store_be32(message + padded - 8, static_cast<std::uint32_t>(bits >> 32));
    store_be32(message + padded - 4, static_cast<std::uint32_t>(bits));
    // Whole blocks only: all of them go through the block function and none waits in the
    // context's buffer, so the chaining state is the digest.
    SHA1_Update(&ctx_, message, padded);
    return state_digest();
}

}  // namespace hsd
