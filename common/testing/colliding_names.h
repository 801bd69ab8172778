#pragma once
// Test helper: distinct names crafted to share one value of the standard library's string hash,
// the flood that a table keyed by outside names must withstand. Header-only.
//
// Crafted for what that hash is on this toolchain, libstdc++'s std::hash (_Hash_bytes on 64 bits,
// MurmurHash2's rounds without a random seed): each 8-byte block goes in through a mixing step
// that can be undone, so for any first block there is one second block that brings the state to a
// chosen value. Names are 16 bytes: the first block counts up in the letters A to P, and a second
// block is used when all its bytes are ASCII and not NUL (so the names fit NUL-terminated UTF-8
// fields; JSON needs some of them escaped). About one second block in 270 qualifies.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

// What the names share; a test checks it, so that a change of the standard hash shows.
[[nodiscard]] inline std::uint64_t standard_string_hash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

[[nodiscard]] inline std::vector<std::string> colliding_names(std::size_t count) {
    constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995;
    constexpr std::uint64_t kSeed = 0xc70f6907;
    std::uint64_t inverse = kMul;  // of kMul modulo 2^64, by Newton's iteration
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
    const std::uint64_t start = kSeed ^ (16 * kMul);
    constexpr std::uint64_t kState = 0x0123456789abcdef;  // after the second block
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint64_t counter = 0; names.size() < count; ++counter) {
        char name[16];
        for (int k = 0; k < 8; ++k) name[k] = static_cast<char>('A' + ((counter >> (4 * k)) & 15));
        std::uint64_t first = 0;
        std::memcpy(&first, name, 8);
        const std::uint64_t after_first = (start ^ (shift_mix(first * kMul) * kMul)) * kMul;
        const std::uint64_t mixed = (kState * inverse) ^ after_first;
        const std::uint64_t second = shift_mix(mixed * inverse) * inverse;
        std::memcpy(name + 8, &second, 8);
        const auto ascii = [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; };
        if (std::all_of(name + 8, name + 16, ascii)) names.emplace_back(name, 16);
    }
    return names;
}

}  // namespace common::testing
