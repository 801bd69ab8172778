/*
 * Tests the pure parts of the version code: etag normalization across quotes, weak markers and
 * Unicode white space; the platform key's exact match on "beta"; and which record shapes
 * parse_version accepts or refuses, judged by message fragments.
 */
#include "launcher/src/install/version.h"

#include <gtest/gtest.h>

namespace launcher::installer {
namespace {

TEST(NormalizeEtag, GivesTheBareText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"W/\"abc\"", "abc"},
        {"\"abc\"", "abc"},
        {"  abc \t", "abc"},
        {"\"\"abc\"\"", "abc"},
        {"w/\"abc\"", "w/\"abc"},  // only a capital W marks a weak tag
        {"W/", ""},
        {"W", "W"},
        {"\"\"\"", ""},
        {"\xE3\x80\x80W/\"abc\"\xC2\xA0", "abc"},  // Unicode white space (U+3000, U+00A0)
        {" W/\"a\"b\" ", "a\"b"},
        {"", ""},
    };
    // Each expectation streams its input, so a failure shows which case broke.
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_etag(in), out) << in;
}

TEST(PlatformKey, OnlyTheExactBetaChannel) {
    const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
        {std::nullopt, "windows"}, {"beta", "windows-beta"}, {"Beta", "windows"},
        {"beta ", "windows"},      {"", "windows"},           {"stable", "windows"},
    };
    for (const auto& [channel, key] : cases) {
        Settings settings;
        settings.channel = channel;
        EXPECT_EQ(platform_key(settings), key) << channel.value_or("(none)");
    }
}

TEST(ParseVersion, ObjectOrOneText) {
    // The extra "size" key is skipped. The escaped quotes stay in the etag, since parsing does not
    // normalize it.
    EXPECT_EQ(parse_version(R"({"etag":"W/\"x\"","size":5})")->etag, "W/\"x\"");
    EXPECT_EQ(parse_version(R"(["x"])")->etag, "x");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"([])", "struct Version with 1 element"},
        {R"(["x","y"])", "struct Version with 1 element"},
        {R"({})", "missing field `etag`"},
        {R"({"etag":null})", "expected a string"},
        {R"(true)", "expected struct Version"},
    };
    for (const auto& [bytes, part] : refused) {
        auto parsed = parse_version(bytes);
        ASSERT_FALSE(parsed) << bytes;
        // Only a fragment of each message is matched, so the surrounding wording, such as "invalid
        // length 0, expected", may change without breaking the test.
        EXPECT_NE(parsed.error().text().find(part), std::string::npos) << parsed.error().text();
    }
}

}  // namespace
}  // namespace launcher::installer
