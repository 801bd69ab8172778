// Reading and writing the connect-code files: both forms of `lastPlayed`, the two spellings of
// each key, and the errors that make a whole file unreadable.

#include "user/direct_codes.h"

#include <gtest/gtest.h>

namespace user {
namespace {

// One input text and the expected outcome: `seconds` is checked only when `error` is empty, and
// `error` is matched as a prefix of the error message.
struct ReadCase {
    const char* name;
    std::string text;
    std::int64_t seconds;  // of the first entry, when it reads
    std::string error;     // empty: reads
};

// Text timestamps must give the same seconds as the integer form, so the first two rows both
// expect 1680696000. The accepted range runs from year -9999 to year 9999, and one second past it
// fails. A number with a fraction or an exponent fails even when its value is whole: 1e3 is
// reported as 1000.0. Unknown keys are skipped whatever they hold, even duplicate inner keys or
// 1e999, while the same field under both spellings fails.
TEST(DirectCodesFile, LastPlayedFormsKeysAndErrors) {
    const ReadCase cases[] = {
        {"integer", R"([{"connectCode":"ABC#1","lastPlayed":1680696000}])", 1680696000, ""},
        {"text form", R"([{"connectCode":"ABC#1","lastPlayed":"20230405T120000"}])", 1680696000, ""},
        {"text form, last second of a day", R"([{"connectCode":"ABC#1","lastPlayed":"20240131T235959"}])", 1706745599, ""},
        {"text form, leap day", R"([{"connectCode":"ABC#1","lastPlayed":"20240229T000000"}])", 1709164800, ""},
        {"before 1970", R"([{"connectCode":"ABC#1","lastPlayed":-86400}])", -86400, ""},
        {"snake_case keys, any order", R"([{"last_played":5,"connect_code":"ABC#1","other":[{}]}])", 5, ""},
        {"unknown keys hold anything", R"([{"x":{"a":1,"a":2},"connectCode":"ABC#1","y":1e999,"lastPlayed":7}])", 7, ""},
        {"year 9999", R"([{"connectCode":"ABC#1","lastPlayed":253402300799}])", 253402300799, ""},
        {"year -9999", R"([{"connectCode":"ABC#1","lastPlayed":-377705116800}])", -377705116800, ""},
        {"after year 9999", R"([{"connectCode":"ABC#1","lastPlayed":253402300800}])", 0, "timestamp 253402300800"},
        {"fraction", R"([{"connectCode":"ABC#1","lastPlayed":1.5}])", 0,
         "Invalid last_played type in direct codes file: 1.5"},
        {"exponent", R"([{"connectCode":"ABC#1","lastPlayed":1e3}])", 0,
         "Invalid last_played type in direct codes file: 1000.0"},
        {"beyond i64", R"([{"connectCode":"ABC#1","lastPlayed":9223372036854775808}])", 0,
         "Invalid last_played type in direct codes file: 9223372036854775808"},
        {"boolean", R"([{"connectCode":"ABC#1","lastPlayed":true}])", 0, "Invalid last_played type in direct codes file: true"},
        {"null", R"([{"connectCode":"ABC#1","lastPlayed":null}])", 0, "Invalid last_played type in direct codes file: null"},
        {"object", R"([{"connectCode":"ABC#1","lastPlayed":{"a":1}}])", 0,
         R"(Invalid last_played type in direct codes file: {"a":1})"},
        {"dashed date", R"([{"connectCode":"ABC#1","lastPlayed":"2023-04-05"}])", 0,
         R"(Invalid last_played type in direct codes file: "2023-04-05")"},
        {"blank for T", R"([{"connectCode":"ABC#1","lastPlayed":"20230405 120000"}])", 0,
         R"(Invalid last_played type in direct codes file: "20230405 120000")"},
        {"two Ts", R"([{"connectCode":"ABC#1","lastPlayed":"20230405T12T0000"}])", 0, "Invalid last_played type"},
        {"bad date part", R"([{"connectCode":"ABC#1","lastPlayed":"20230230T120000"}])", 0, "Unable to parse the date part"},
        {"bad time part", R"([{"connectCode":"ABC#1","lastPlayed":"20230405T240000"}])", 0, "Unable to parse the time part"},
        {"missing code", R"([{"lastPlayed":1}])", 0, "missing field `connectCode`"},
        {"missing time", R"([{"connect_code":"A"}])", 0, "missing field `lastPlayed`"},
        {"both spellings", R"([{"connectCode":"A","connect_code":"B","lastPlayed":1}])", 0, "duplicate field"},
        {"code not a text", R"([{"connectCode":5,"lastPlayed":1}])", 0, "invalid type: integer `5`"},
        {"not an array", R"({"connectCode":"A","lastPlayed":1})", 0, "invalid type: map"},
        {"entry not a record", R"([5])", 0, "invalid type: integer `5`, expected struct DirectCode"},
    };
    for (const ReadCase& c : cases) {
        const auto codes = read_direct_codes(c.text);
        if (c.error.empty()) {
            // ASSERT inside the loop returns from the whole test, so the rows after a failing one
            // do not run.
            ASSERT_TRUE(codes) << c.name << ": " << codes.error().text();
            // Every reading row holds exactly one entry with the code ABC#1, so only the first
            // entry is checked.
            ASSERT_EQ(codes->size(), 1U) << c.name;
            EXPECT_EQ((*codes)[0].connect_code, "ABC#1") << c.name;
            EXPECT_EQ((*codes)[0].last_played.seconds, c.seconds) << c.name;
        } else {
            ASSERT_FALSE(codes) << c.name;
            // Only the start of the message is compared, so rows like "two Ts" fix just its
            // leading words; the full text is printed when it does not match.
            EXPECT_TRUE(codes.error().text().starts_with(c.error)) << c.name << ": " << codes.error().text();
        }
    }
}

// Writing leaves no spaces, uses camelCase keys only, and emits only the seconds of `last_played`:
// the 999'999'999 beside 1680696000 does not appear in the output.
TEST(DirectCodesFile, WrittenCompactWithCamelCaseKeysAndWholeSeconds) {
    // The second code mixes a quote, a backslash, a newline, a control byte and two non-ASCII
    // bytes to test escaping.
    const std::vector<DirectCode> codes{{"ABC#1", {1680696000, 999'999'999}},
                                        {"q\"\\\n\x01\xC3\xA9", {-5, 0}}};
    EXPECT_EQ(write_direct_codes(codes),
              R"([{"connectCode":"ABC#1","lastPlayed":1680696000},{"connectCode":"q\"\\\n\u0001)"
              "\xC3\xA9"
              R"(","lastPlayed":-5}])");
    EXPECT_EQ(write_direct_codes({}), "[]");
    // Reading the written text back must give the escaped code byte for byte.
    const auto back = read_direct_codes(write_direct_codes(codes));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)[1].connect_code, codes[1].connect_code);
}

}  // namespace
}  // namespace user
