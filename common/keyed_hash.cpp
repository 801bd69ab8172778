#include "common/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/fatal.h"

namespace common {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    explicit SipState(const SipKey& key)
        : v0(key.k0 ^ 0x736f6d6570736575),
          v1(key.k1 ^ 0x646f72616e646f6d),
          v2(key.k0 ^ 0x6c7967656e657261),
          v3(key.k1 ^ 0x7465646279746573) {}

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    template <int Rounds>
    void absorb(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t load_le64(const char* p) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    return m;
}

template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) {
    SipState s(key);
    const char* p = bytes.data();
    const std::size_t whole = bytes.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.absorb<C>(load_le64(p + i));
    // The last block carries the length's low byte on top of the bytes left over.
    std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * (i - whole));
    s.absorb<C>(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Straight from the kernel's generator, which OpenSSL's own is seeded from: the first draw of
// OpenSSL's generator sets up its providers and runs through about 1.6 MB of libcrypto's code,
// which then stays resident in every process that resolved a single game file. Once the kernel's
// pool is seeded at boot, a read of 16 bytes returns them all; a process that cannot get random
// bytes at all has no safe way to hash outside names.
SipKey draw_key() {
    SipKey key;
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            fatal("no random bytes for the hash key");
    }
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
}

}  // namespace

std::uint64_t siphash13(const SipKey& key, std::string_view bytes) noexcept { return siphash<1, 3>(key, bytes); }

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) noexcept { return siphash<2, 4>(key, bytes); }

const SipKey& process_hash_key() noexcept {
    static const SipKey key = draw_key();
    return key;
}

std::uint64_t keyed_hash(std::string_view bytes) noexcept { return siphash13(process_hash_key(), bytes); }

}  // namespace common
