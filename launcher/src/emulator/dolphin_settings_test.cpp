/*
 * Checks which texts normalize_character keeps and which argument objects parse_dolphin_settings
 * accepts or refuses, without touching any file.
 */
#include "launcher/src/emulator/dolphin_settings.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Json = nlohmann::ordered_json;

TEST(NormalizeCharacter, KeepsOneToSixteenAsciiLetters) {
    // Tabs and the ideographic space are trimmed. "é" and full-width letters are refused, because
    // their bytes are not A-Z.
    const std::pair<std::string, std::string> cases[] = {
        {"fox", "FOX"},
        {" \t ylink\u3000", "YLINK"},
        {"CptFalcon", "CPTFALCON"},
        {"", ""},
        {"  ", ""},
        {"fo x", ""},
        {"doc2", ""},
        {"pop-o", ""},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"ABCDEFGHIJKLMNOPQ", ""},
        {"\u00e9", ""},
        {"ｆｏｘ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_character(in), out) << in;
}

TEST(ParseDolphinSettings, DecodesTheArgumentObject) {
    // The base holds only the five required keys, so the defaults fill pelkoCharacter and
    // practiceLevel.
    const Json base = Json::parse(R"({"fullscreen":true,"borderless":false,"rumble":true,"sidePanel":false,"pelkoLevel":3})");
    auto decoded = parse_dolphin_settings(base);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, (DolphinSettings{.fullscreen = true, .borderless = false, .rumble = true, .side_panel = false,
                                         .pelko_level = 3, .pelko_character = "", .practice_level = 4}));

    Json full = base;
    full["pelkoCharacter"] = "fox";
    // 255 is accepted on decode; the 1-9 clamp happens only at the write.
    full["practiceLevel"] = 255u;
    full["extra"] = Json::array({1, 2});
    decoded = parse_dolphin_settings(full);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pelko_character, "fox");  // normalised when written, not when decoded
    EXPECT_EQ(decoded->practice_level, 255);

    // Null is refused even for the optional keys, and so are levels outside 0-255.
    const std::pair<const char*, Json> refused[] = {
        {"pelkoLevel", nullptr},
        {"pelkoLevel", 256},
        {"pelkoLevel", -1},
        {"pelkoLevel", 2.5},
        {"pelkoLevel", "3"},
        {"fullscreen", 1},
        {"sidePanel", nullptr},
        {"pelkoCharacter", nullptr},
        {"pelkoCharacter", 5},
        {"practiceLevel", nullptr},
        {"practiceLevel", 300},
    };
    for (const auto& [key, value] : refused) {
        Json bad = base;
        bad[key] = value;
        EXPECT_FALSE(parse_dolphin_settings(bad)) << key << "=" << value.dump();
    }
    // Each missing required key is refused, and the error text names that key.
    for (const char* key : {"fullscreen", "borderless", "rumble", "sidePanel", "pelkoLevel"}) {
        Json missing = base;
        missing.erase(key);
        const auto result = parse_dolphin_settings(missing);
        ASSERT_FALSE(result) << key;
        EXPECT_NE(result.error().find(key), std::string::npos) << result.error();
    }
    // Top-level values that are not objects are refused.
    EXPECT_FALSE(parse_dolphin_settings(Json::array({true, false, true, true, 1})));
    EXPECT_FALSE(parse_dolphin_settings(Json("settings")));
}

}  // namespace
}  // namespace launcher
