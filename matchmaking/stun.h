#pragma once
// STUN (RFC 5389) Binding Request and Binding Success Response, for the emulator's own UDP
// exchange with two STUN servers: the library only writes the request and reads the answer.
//
// The transaction id comes from one process-wide request counter and a per-thread SipHash-1-3 key
// drawn from the system's random source on the thread's first request (k0 then grows by one per
// request), so ids are unpredictable and never repeat within a thread.
//
// Threads: any thread, any time; the counter is atomic and the keys are per thread, no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace stun {

inline constexpr std::size_t kRequestSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

struct MappedAddress {
    std::array<std::uint8_t, 4> address{};  // network order: 192.0.2.1 is C0 00 02 01
    std::uint16_t port = 0;
};

// Writes a Binding Request: 00 01 00 00 21 12 A4 42 and a fresh 12-byte transaction id.
void build_request(std::span<std::uint8_t, kRequestSize> out);

// The mapped IPv4 endpoint of a Binding Success Response to `request`: the first
// XOR-MAPPED-ADDRESS, else the first MAPPED-ADDRESS. The walk over the attributes stays inside
// the bytes received and the message's own length.
[[nodiscard]] std::optional<MappedAddress> parse_response(std::span<const std::uint8_t> request,
                                                          std::span<const std::uint8_t> response);

// SipHash-1-3 (one compression round, three finalisation rounds) with key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The 12 transaction-id bytes for one counter value under one key (what build_request uses).
[[nodiscard]] std::array<std::uint8_t, 12> transaction_id(std::uint64_t counter, std::uint64_t k0, std::uint64_t k1);

}  // namespace stun
