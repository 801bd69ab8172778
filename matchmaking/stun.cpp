/*
 * Builds STUN Binding Requests and reads the Binding Success Responses that answer them.
 * build_request takes the next value of a process-wide atomic counter and this thread's SipHash
 * key, which is drawn on the thread's first call, and turns them into a 12-byte transaction id
 * through transaction_id and siphash13. It then adds one to the thread's k0, so the next request
 * is hashed under a different key. parse_response accepts an answer only if its type, magic cookie
 * and transaction id match the request. It then walks the attributes, staying inside both the
 * declared length and the bytes received, and prefers an XOR-MAPPED-ADDRESS over a MAPPED-ADDRESS.
 */
#include "matchmaking/stun.h"

#include <atomic>
#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::size_t kHeaderSize = 20;

// Relaxed ordering is enough here: each fetch_add hands out its own value, and no other memory is
// ordered by it.
std::atomic<std::uint64_t> g_request_counter{0};

// The key belongs to one thread; drawn stays false until that thread's first build_request fills
// k0 and k1.
struct ThreadKey {
    bool drawn = false;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};
thread_local ThreadKey t_key;

void draw_key(ThreadKey& key) {
    std::uint64_t halves[2];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(halves), sizeof halves) != 1) {
        // OpenSSL's generator only fails when the system's source does; ask it directly then.
        std::random_device device;
        // Each half is built from two 32-bit draws, the first shifted into the high word.
        for (auto& h : halves) h = (std::uint64_t{device()} << 32) ^ device();
    }
    key.k0 = halves[0];
    key.k1 = halves[1];
    key.drawn = true;
}

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Callers pass only 13, 16, 17, 21 or 32, so the right shift by 64 - b stays below 64.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// The least significant byte comes first, so 1 becomes 01 00 00 00 00 00 00 00.
std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    // For 13 bytes, whole is 8: one full block, then 5 tail bytes go into the last word.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Each 8-byte block is loaded little-endian, with data[i] as its lowest byte.
        for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + j];
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte holds the length mod 256 and the tail bytes sit below it. For 13 bytes that is
    // 0x0D << 56 plus 5 low bytes; for empty input it is 0.
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
    for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t{data[i]} << (8 * (i - whole));
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::array<std::uint8_t, 12> transaction_id(std::uint64_t counter, std::uint64_t k0, std::uint64_t k1) {
    const auto h1 = siphash13(k0, k1, le_bytes(counter));
    // A second hash of a changed counter supplies the last 4 id bytes, of which only h2's top 4
    // bytes are used.
    const auto h2 = siphash13(k0, k1, le_bytes(counter ^ 0x9E3779B97F4A7C15ULL));
    std::array<std::uint8_t, 12> id{};
    // Most significant byte first: bytes 0..7 come from h1 and bytes 8..11 are the high half of
    // h2.
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
    return id;
}

void build_request(std::span<std::uint8_t, kRequestSize> out) {
    const std::uint64_t counter = g_request_counter.fetch_add(1, std::memory_order_relaxed);
    ThreadKey& key = t_key;
    if (!key.drawn) draw_key(key);
    const auto id = transaction_id(counter, key.k0, key.k1);
    // k0 wraps to 0 after 2^64 - 1.
    ++key.k0;  // wrapping: unsigned
    // Type, a zero message length because there are no attributes, and then the cookie. These 8
    // bytes plus the 12-byte id fill kRequestSize (20).
    const std::uint8_t header[8] = {kBindingRequest >> 8, kBindingRequest & 0xff, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(out.data(), header, sizeof header);
    std::memcpy(out.data() + 8, id.data(), id.size());
}

std::optional<MappedAddress> parse_response(std::span<const std::uint8_t> request,
                                            std::span<const std::uint8_t> response) {
    if (request.size() < kHeaderSize || response.size() < kHeaderSize) return std::nullopt;
    if (read_u16(response, 0) != kBindingSuccess || read_u32(response, 4) != kMagicCookie) return std::nullopt;
    if (std::memcmp(response.data() + 8, request.data() + 8, 12) != 0) return std::nullopt;

    // The length field does not count the 20-byte header, and end never exceeds the bytes actually
    // received.
    const std::size_t declared_end = kHeaderSize + read_u16(response, 2);
    const std::size_t end = std::min(declared_end, response.size());
    // At least one 4-byte attribute header must fit, or there is nothing to walk.
    if (end - kHeaderSize < 4) return std::nullopt;

    std::optional<MappedAddress> fallback;
    std::size_t at = kHeaderSize;
    while (true) {
        const std::uint16_t type = read_u16(response, at);
        const std::size_t length = read_u16(response, at + 2);
        const std::size_t value = at + 4;
        if (length > end - value) break;  // the value would run past the area
        // Byte 0 of the value is reserved and byte 1 is the family; an IPv4 value needs 8 bytes:
        // reserved, family, 2 port bytes, 4 address bytes.
        if (length >= 8 && response[value + 1] == kFamilyIpv4) {
            if (type == kXorMappedAddress) {
                MappedAddress found;
                // The port is masked with the cookie's upper 16 bits and the address with the
                // whole cookie.
                found.port = static_cast<std::uint16_t>(read_u16(response, value + 2) ^ (kMagicCookie >> 16));
                const std::uint32_t address = read_u32(response, value + 4) ^ kMagicCookie;
                for (int i = 0; i < 4; ++i) found.address[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
                return found;
            }
            // Only the first MAPPED-ADDRESS is kept, and the walk goes on because a later
            // XOR-MAPPED-ADDRESS still wins.
            if (type == kMappedAddress && !fallback) {
                MappedAddress found;
                found.port = read_u16(response, value + 2);
                for (int i = 0; i < 4; ++i) found.address[i] = response[value + 4 + i];
                fallback = found;
            }
        }
        // Values are padded to 4-byte boundaries, so a length of 5 advances 8 bytes past the value
        // start.
        at = value + ((length + 3) & ~std::size_t{3});
        // The walk stops when the next attribute header would not fit before end.
        if (at > end || end - at < 4) break;
    }
    return fallback;
}

}  // namespace stun
