/*
 * Pins down the forms parse_launch_mode accepts, the exact error text for each form it refuses,
 * and the debug names used in log lines.
 */
#include "launcher/src/practice/launch.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Json = nlohmann::ordered_json;

// The plain text and a one-key object whose value is null decode to the same mode.
TEST(ParseLaunchMode, AcceptsTheTextOrAOneKeyObjectWithNull) {
    struct Case {
        Json value;
        LaunchMode mode;
    } cases[] = {
        {"play", LaunchMode::Play},
        {"controllers", LaunchMode::Controllers},
        {"graphics", LaunchMode::Graphics},
        {Json::parse(R"({"play": null})"), LaunchMode::Play},
        {Json::parse(R"({"graphics": null})"), LaunchMode::Graphics},
    };
    for (const auto& c : cases) {
        auto mode = parse_launch_mode(c.value);
        ASSERT_TRUE(mode) << c.value.dump() << ": " << mode.error();
        EXPECT_EQ(*mode, c.mode) << c.value.dump();
    }
}

// Names are case-sensitive, and an empty text is still an unknown variant. The key count is
// checked before the name, and the value only after the name.
TEST(ParseLaunchMode, RefusesEverythingElseWithTheDecodingError) {
    struct Case {
        const char* json;
        std::string_view error;
    } cases[] = {
        {R"("Play")", "unknown variant `Play`, expected one of `play`, `controllers`, `graphics`"},
        {R"("")", "unknown variant ``, expected one of `play`, `controllers`, `graphics`"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(["play"])", "invalid type: sequence, expected string or map"},
        {R"({})", "invalid length 0, expected map with a single key"},
        {R"({"play": null, "graphics": null})", "invalid length 2, expected map with a single key"},
        {R"({"play": 1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"Play": null})", "unknown variant `Play`, expected one of `play`, `controllers`, `graphics`"},
    };
    for (const auto& c : cases) {
        // Each case is JSON text parsed here, so types such as null and arrays reach the decoder
        // as real JSON values.
        auto mode = parse_launch_mode(Json::parse(c.json));
        ASSERT_FALSE(mode) << c.json;
        EXPECT_EQ(mode.error(), c.error) << c.json;
    }
}

// The debug names are capitalised, unlike the lowercase names the decoder accepts.
TEST(LaunchMode, DebugNames) {
    EXPECT_EQ(debug_name(LaunchMode::Play), "Play");
    EXPECT_EQ(debug_name(LaunchMode::Controllers), "Controllers");
    EXPECT_EQ(debug_name(LaunchMode::Graphics), "Graphics");
}

}  // namespace
}  // namespace launcher
