#include "common/keyed_hash.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/colliding_names.h"
#include "common/testing/process.h"

namespace common {
namespace {

// Inputs of every length around the block size and a few long ones, random bytes.
std::vector<std::string> sample_inputs(std::mt19937_64& random) {
    std::vector<std::string> inputs;
    for (std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 255, 256, 257, 1000}) {
        for (int copy = 0; copy < 4; ++copy) {
            std::string s(length, '\0');
            for (char& c : s) c = static_cast<char>(random());
            inputs.push_back(std::move(s));
        }
    }
    return inputs;
}

// SipHash-2-4 side by side with libsodium's (crypto_shorthash_siphash24), under random keys: the
// rounds, the key's placement and the length block are the ones SipHash-1-3 shares.
TEST(KeyedHash, SipHash24AgreesWithLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 random(7);
    for (int k = 0; k < 8; ++k) {
        const SipKey key{random(), random()};
        unsigned char key_bytes[crypto_shorthash_siphash24_KEYBYTES];
        std::memcpy(key_bytes, &key.k0, 8);
        std::memcpy(key_bytes + 8, &key.k1, 8);
        for (const std::string& input : sample_inputs(random)) {
            unsigned char out[crypto_shorthash_siphash24_BYTES];
            crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                       key_bytes);
            std::uint64_t expected = 0;
            std::memcpy(&expected, out, 8);
            EXPECT_EQ(siphash24(key, input), expected) << "length " << input.size();
        }
    }
}

// SipHash-1-3 side by side with Python's hash of bytes, which is SipHash-1-3 under an all-zero key
// when PYTHONHASHSEED is 0 (the empty input hashes to 0 there by definition, so it is left out).
TEST(KeyedHash, SipHash13AgreesWithPython) {
    std::mt19937_64 random(13);
    std::vector<std::string> inputs = sample_inputs(random);
    std::erase_if(inputs, [](const std::string& s) { return s.empty(); });
    std::string hex_lines;
    for (const std::string& input : inputs) {
        for (unsigned char c : input) hex_lines += fmt::format("{:02x}", c);
        hex_lines += '\n';
    }
    const auto python = testing::run_process(
        {"/usr/bin/env", "PYTHONHASHSEED=0", "/usr/bin/python3", "-c",
         "import sys\n"
         "assert sys.hash_info.algorithm == 'siphash13', sys.hash_info\n"
         "for line in sys.stdin:\n"
         "    print(hash(bytes.fromhex(line.strip())) & (2**64 - 1))\n"},
        hex_lines);
    ASSERT_EQ(python.exit_status, 0) << python.out;
    std::istringstream lines(python.out);
    for (const std::string& input : inputs) {
        std::uint64_t expected = 0;
        ASSERT_TRUE(lines >> expected) << "python stopped before length " << input.size();
        EXPECT_EQ(siphash13(SipKey{}, input), expected) << "length " << input.size();
    }
}

// Run only as the child of the test below: prints this process's hash of a fixed name.
TEST(KeyedHash, DISABLED_PrintTheProcessHash) { std::printf("keyed_hash=%016llx\n", static_cast<unsigned long long>(keyed_hash("uid"))); }

// Each process draws its own key: two runs of this program hash one name differently, and within
// a process the hash stays the same.
TEST(KeyedHash, EachProcessHasItsOwnKey) {
    EXPECT_EQ(keyed_hash("uid"), keyed_hash(std::string("uid")));
    const auto run = [] {
        const auto child = testing::run_process({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                 "--gtest_filter=KeyedHash.DISABLED_PrintTheProcessHash"});
        EXPECT_EQ(child.exit_status, 0) << child.out;
        const auto at = child.out.find("keyed_hash=");
        return at == std::string::npos ? std::string() : child.out.substr(at, 27);
    };
    const std::string first = run();
    const std::string second = run();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_NE(first, fmt::format("keyed_hash={:016x}", keyed_hash("uid")));
}

// Names that all share one value of the standard string hash (which put them in one bucket, every
// insertion walking all earlier ones) spread over a table keyed by KeyedStringHash as any names do.
TEST(KeyedHash, NamesCraftedForTheStandardHashSpreadOverATable) {
    const auto names = testing::colliding_names(20'000);
    ASSERT_TRUE(std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return testing::standard_string_hash(name) == testing::standard_string_hash(names[0]);
    })) << "the standard hash is no longer the one these names were crafted for";
    std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> table(names.begin(), names.end());
    ASSERT_EQ(table.size(), names.size());
    std::size_t fullest = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b) fullest = std::max(fullest, table.bucket_size(b));
    // Random placement of 20,000 names at a load of at most 1 fills no bucket past about 9; under
    // the standard hash all 20,000 share one.
    EXPECT_LE(fullest, 32u);
    EXPECT_TRUE(table.contains(std::string_view(names.back())));
}

}  // namespace
}  // namespace common
