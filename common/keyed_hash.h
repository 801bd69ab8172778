#pragma once
// The hash of every table whose keys come from outside (JSON keys, names in game files and
// archives). The standard library's string hash is not seeded, so anyone can compute names that
// share one value and turn each insertion into a walk of all earlier ones; this one is SipHash
// under a key drawn at random once per process, so such names cannot be computed ahead of time.
//
// siphash13() and siphash24() are the plain functions of a given key (SipHash-c-d with c
// compression and d finalization rounds, 64-bit result), for tests and for callers that carry a
// key of their own. keyed_hash() uses the process's key. All are thread-safe and never block,
// except that the first call of keyed_hash() in a process reads the system's random source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

[[nodiscard]] std::uint64_t siphash13(const SipKey& key, std::string_view bytes) noexcept;
[[nodiscard]] std::uint64_t siphash24(const SipKey& key, std::string_view bytes) noexcept;

// The process's key: random, drawn on first use, the same for the rest of the process.
[[nodiscard]] const SipKey& process_hash_key() noexcept;

// SipHash-1-3 under the process's key.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// For unordered containers keyed by strings from outside. Transparent: a container of
// std::string with std::equal_to<> finds a std::string_view without building a string. Not
// marked noexcept on purpose: libstdc++ then keeps each node's hash beside it, so a rehash does
// not hash every key again and a probe compares hashes before it compares strings.
struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return keyed_hash(s); }
    std::size_t operator()(const std::string& s) const { return keyed_hash(s); }
    std::size_t operator()(const char* s) const { return keyed_hash(s); }
};

}  // namespace common
