/*
 * Tests the STUN request builder, the SipHash-1-3 behind transaction ids, and the response parser.
 * Every request must share one fixed 8-byte header and carry a transaction id no other call
 * produced, including calls made on another thread. SipHash is checked against a Python oracle run
 * as a subprocess, and transaction_id is checked for how it lays out its two hashes. response_to
 * wraps attributes around a request's transaction id, so each table case changes one thing. That
 * case then shows which address parse_response reports, or that it reports none.
 */
#include "matchmaking/stun.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/testing/process.h"

namespace stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// build_request fills the buffer through a fixed-extent span, so the vector must be exactly
// kRequestSize long.
Bytes request() {
    Bytes r(kRequestSize);
    build_request(std::span<std::uint8_t, kRequestSize>(r.data(), kRequestSize));
    return r;
}

// A Binding Success Response to `req` holding `attributes` (already padded), with the message
// length `declared` when given, else the attributes' length.
Bytes response_to(const Bytes& req, const Bytes& attributes, std::optional<std::size_t> declared = {},
                  std::uint16_t type = 0x0101) {
    // `declared` lets a case state a length other than what follows, e.g. 400 with only 12
    // attribute bytes, or 12 with 24.
    const std::size_t length = declared.value_or(attributes.size());
    // The type and the length are written big-endian in two bytes each, followed by the four
    // cookie bytes every request also starts with.
    Bytes r = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
    // Bytes 8 to 19 of `req` are its transaction id, so the response answers that request; `req`
    // must hold at least 20 bytes.
    r.insert(r.end(), req.begin() + 8, req.begin() + 20);
    r.insert(r.end(), attributes.begin(), attributes.end());
    return r;
}

// Each sample is one whole 12-byte attribute, so samples can be concatenated without padding; the
// trailing comment gives the address the parser should report.
const Bytes kXorSample = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};  // 192.0.2.1:32853
const Bytes kMappedPlain = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 10, 1, 2, 3};            // 10.1.2.3:8080
const Bytes kMappedOther = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 10, 9, 9, 9};            // 10.9.9.9:80

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fifty ids come from this thread and fifty from another; the set reaches 100 only if no id
// repeats within a thread or across the two.
TEST(StunRequest, FixedHeaderAndFreshIdsAcrossThreads) {
    std::set<Bytes> ids;
    for (int i = 0; i < 50; ++i) {
        const Bytes r = request();
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
        ids.insert(Bytes(r.begin() + 8, r.end()));
    }
    std::vector<Bytes> other(50);
    std::thread t([&] {
        for (auto& r : other) r = request();
    });
    // The join orders the other thread's writes to `other` before they are read below.
    t.join();
    for (const auto& r : other) ids.insert(Bytes(r.begin() + 8, r.end()));
    EXPECT_EQ(ids.size(), 100u);
}

// An independent SipHash-1-3 in Python, written from the algorithm's paper, as the oracle.
constexpr const char* kPythonSipHash13 = R"PY(
import sys
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def rnd(v):
    v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
    v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
    v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
    v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)
def siphash13(k0, k1, data):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    tail = len(data) % 8
    blocks = data[:len(data) - tail]
    for i in range(0, len(blocks), 8):
        m = int.from_bytes(blocks[i:i + 8], 'little'); v[3] ^= m; rnd(v); v[0] ^= m
    m = int.from_bytes(data[len(data) - tail:] + bytes(7 - tail), 'little') | ((len(data) & 0xff) << 56)
    v[3] ^= m; rnd(v); v[0] ^= m
    v[2] ^= 0xff
    for _ in range(3): rnd(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]
for line in sys.stdin:
    k0, k1, hexdata = line.split()
    data = bytes.fromhex(hexdata) if hexdata != '-' else b''
    print('%016x' % siphash13(int(k0, 16), int(k1, 16), data))
)PY";

// Lengths 0 to 17 cover empty input, exact 8- and 16-byte inputs and every tail length from 0 to
// 7, each case with its own keys.
TEST(SipHash13, AgreesWithAnIndependentImplementation) {
    struct Case {
        std::uint64_t k0, k1;
        Bytes data;
    };
    std::vector<Case> cases;
    for (std::size_t len = 0; len <= 17; ++len) {
        Bytes d(len);
        for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(i * 37 + len);
        cases.push_back({0x0706050403020100ULL + len, 0x0F0E0D0C0B0A0908ULL ^ (len << 40), d});
    }
    // All-ones and zero keys with one full block of 0xFF bytes, so the tail is empty.
    cases.push_back({~0ULL, 0, Bytes(8, 0xFF)});
    std::ostringstream input;
    for (const auto& c : cases) {
        std::string hex;
        for (auto b : c.data) hex += fmt::format("{:02x}", b);
        // Each input line is "k0 k1 hex" in lowercase hex; empty data is sent as "-" because
        // split() would otherwise yield only two fields.
        input << fmt::format("{:x} {:x} {}\n", c.k0, c.k1, hex.empty() ? "-" : hex);
    }
    // The test needs /usr/bin/python3; a nonzero exit fails it before any comparison.
    const auto python = common::testing::run_process({"/usr/bin/python3", "-c", kPythonSipHash13}, input.str());
    ASSERT_EQ(python.exit_status, 0);
    std::istringstream expected(python.out);
    for (const auto& c : cases) {
        std::string want;
        // Hashes come back one per line in input order; output that is too short fails here rather
        // than shifting the comparisons.
        ASSERT_TRUE(expected >> want);
        EXPECT_EQ(fmt::format("{:016x}", siphash13(c.k0, c.k1, c.data)), want) << "length " << c.data.size();
    }
}

// The id's first 8 bytes are hash one big-endian; its last 4 are the top four bytes of hash two.
TEST(SipHash13, TransactionIdTakesBothHashesBigEndian) {
    const std::uint64_t k0 = 11, k1 = 22, counter = 5;
    auto le = [](std::uint64_t v) {
        Bytes b(8);
        // The counter is hashed as its 8 little-endian bytes.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    const auto h1 = siphash13(k0, k1, le(counter));
    const auto h2 = siphash13(k0, k1, le(counter ^ 0x9E3779B97F4A7C15ULL));
    const auto id = transaction_id(counter, k0, k1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<std::uint8_t>(h1 >> (56 - 8 * i)));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(id[8 + i], static_cast<std::uint8_t>(h2 >> (56 - 8 * i)));
}

TEST(StunResponse, CraftedMessages) {
    const Bytes req = request();
    Bytes other_id = req;
    // Flips the last transaction-id byte, so the response belongs to another transaction.
    other_id[19] ^= 1;
    // A 16-byte value on the XOR attribute is skipped rather than rejected, so a later MAPPED
    // attribute can still be used.
    const Bytes xor_ipv6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xA1, 0x47, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Value length 5 followed by 3 padding bytes: the parser must round 5 up to 8 to find the next
    // attribute at offset 12.
    const Bytes unknown_padded = {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    // A 4-byte value is too short for an IPv4 address, so it is skipped and the MAPPED attribute
    // after it wins.
    const Bytes xor_short = {0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0xA1, 0x47};

    struct Case {
        const char* label;
        Bytes response;
        std::optional<MappedAddress> want;
    };
    const MappedAddress sample{{0xC0, 0x00, 0x02, 0x01}, 32853};
    const MappedAddress plain{{10, 1, 2, 3}, 8080};
    Bytes cookie = response_to(req, kXorSample);
    // Byte 7 is the last cookie byte.
    cookie[7] = 0x43;
    Bytes nineteen = response_to(req, kXorSample);
    // One byte short of the 20-byte header.
    nineteen.resize(19);
    const Case cases[] = {
        {"RFC 5769 sample", response_to(req, kXorSample), sample},
        {"MAPPED before XOR", response_to(req, concat({kMappedPlain, kXorSample})), sample},
        {"MAPPED only, no XOR applied", response_to(req, kMappedPlain), plain},
        {"first MAPPED wins", response_to(req, concat({kMappedPlain, kMappedOther})), plain},
        {"padded unknown attribute skipped", response_to(req, concat({unknown_padded, kXorSample})), sample},
        {"IPv6 XOR skipped, nothing else", response_to(req, xor_ipv6), std::nullopt},
        {"IPv6 XOR skipped, MAPPED after", response_to(req, concat({xor_ipv6, kMappedPlain})), plain},
        {"XOR value too short", response_to(req, concat({xor_short, kMappedPlain})), plain},
        {"binding error response", response_to(req, kXorSample, {}, 0x0111), std::nullopt},
        {"19 bytes", nineteen, std::nullopt},
        {"another cookie", cookie, std::nullopt},
        {"another transaction", response_to(other_id, kXorSample), std::nullopt},
        {"length beyond the bytes received", response_to(req, kMappedPlain, 400), plain},
        {"value runs past the bytes", response_to(req, Bytes(kXorSample.begin(), kXorSample.end() - 1), 12), std::nullopt},
        {"length cuts the attribute off", response_to(req, concat({kMappedPlain, kXorSample}), 12), plain},
        {"two stray bytes after the last attribute", response_to(req, concat({kMappedPlain, {0, 0}})), plain},
        {"attribute area under 4 bytes", response_to(req, {0, 0, 0}), std::nullopt},
        {"no attributes", response_to(req, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_response(req, c.response);
        // A presence mismatch stops the test, so the dereferences below only run when both sides
        // hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
        if (!got) continue;
        EXPECT_EQ(got->address, c.want->address) << c.label;
        EXPECT_EQ(got->port, c.want->port) << c.label;
    }
}

TEST(StunResponse, ReadingStopsAtWhatArrived) {
    // 29 bytes arrived: the header, then an attribute of odd length 5 whose padding was cut off.
    // Past them (in the same buffer, never received) lies an address that must not be read.
    const Bytes req = request();
    const Bytes unknown_odd = {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    const Bytes buffer = response_to(req, concat({unknown_odd, kXorSample}));
    // 29 = 20 header + 4 attribute header + 5 value bytes; the padding would end at 32, and the
    // XOR attribute at 32 to 43 lies beyond what arrived.
    const std::span<const std::uint8_t> arrived(buffer.data(), 29);
    EXPECT_FALSE(parse_response(req, arrived));
}

TEST(StunResponse, ShortRequestFindsNothing) {
    const Bytes req = request();
    // The 19-byte request has no complete transaction id, so even a matching response yields
    // nothing.
    EXPECT_FALSE(parse_response(Bytes(req.begin(), req.begin() + 19), response_to(req, kXorSample)));
}

}  // namespace
}  // namespace stun
