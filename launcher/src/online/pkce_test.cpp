/*
 * Tests the Base64 helpers against fixed vectors and the challenge against a fixed
 * verifier/challenge pair. It also checks that fresh sign-in secrets have the right length and
 * alphabet and do not repeat.
 */
#include "launcher/src/online/pkce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "launcher/src/online/base64.h"

namespace launcher::online {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Accepts only letters, digits, '-' and '_', which is the unpadded Base64url alphabet. An empty
// string passes.
bool is_url_alphabet(const std::string& s) {
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

TEST(Base64, MatchesTheVectorsOfRfc4648WithoutPaddingAndWithTheUrlAlphabet) {
    struct Case { std::vector<std::uint8_t> in; std::string url; std::string standard; };
    const Case cases[] = {
        {bytes_of(""), "", ""},
        {bytes_of("f"), "Zg", "Zg=="},
        {bytes_of("fo"), "Zm8", "Zm8="},
        {bytes_of("foo"), "Zm9v", "Zm9v"},
        {bytes_of("foob"), "Zm9vYg", "Zm9vYg=="},
        {bytes_of("fooba"), "Zm9vYmE", "Zm9vYmE="},
        {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {{0xfb, 0xff}, "-_8", "+/8="},  // the two letters where the alphabets differ
    };
    // Each case checks both directions: encoding into the URL alphabet without padding, and
    // decoding the padded standard form back to the same bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.in), c.url);
        auto back = base64_decode(c.standard);
        ASSERT_TRUE(back) << c.standard;
        EXPECT_EQ(*back, c.in);
    }
    // All of these must be refused, because decoding wants padded standard Base64: unpadded,
    // mispadded, URL-alphabet, whitespace and wrong-length inputs fail.
    for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "-_8=", "Zm9vY", "Z===", "Zm9v YmFy"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Pkce, ChallengeMatchesRfc7636AppendixB) {
    const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier = base64url_encode(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, SecretsAreFreshIndependentAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = make_sign_in_secrets();
        for (const auto* t : {&s.state, &s.verifier, &s.challenge}) {
            EXPECT_EQ(t->size(), 43u);
            EXPECT_TRUE(is_url_alphabet(*t)) << *t;
        }
        EXPECT_EQ(s.challenge, pkce_challenge(s.verifier));
        // State and verifier share one set, so none of the 100 tokens drawn over 50 rounds may
        // repeat in either role.
        EXPECT_TRUE(seen.insert(s.state).second);
        EXPECT_TRUE(seen.insert(s.verifier).second);
    }
}

}  // namespace
}  // namespace launcher::online
