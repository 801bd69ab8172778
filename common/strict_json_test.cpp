#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(ParseStrict, AcceptsOneValueAndNamesWhereItFails) {
    const struct {
        std::string_view input;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {R"({"a":1,"b":[true,null,"x",-2,1.5]})", ""},
        {" \t\r\n{}\n\t\r ", ""},
        {R"([{"a":1},{"a":2}])", ""},  // one key in two objects is no duplicate
        {"\"\\u00e9\\ud83c\\udfae\"", ""},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {R"({"x":{"k":null,"k":null}})", "duplicate field `k` at line 1 column 18"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {"01", "trailing characters at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"nul", "expected value at line 1 column 3"},
        {"// comment\n{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(value) << c.input << ": " << value.error().text();
        } else {
            ASSERT_FALSE(value) << c.input;
            EXPECT_EQ(value.error().text(), c.error) << c.input;
        }
    }
}

TEST(ParseStrict, RefusesNestingBeyondItsLimitWithoutRecursing) {
    EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
    auto deep = parse_strict(std::string(100000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(ParseStrict, KeepsMembersInDocumentOrder) {
    auto value = parse_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(RecordReader, ReadsFieldsWithAliasesAndRanges) {
    auto value = parse_strict(R"({"displayName":"A","play_key":"k","small":300,"neg":-1,"n":"5","nil":null,"ok":7,"flag":true})");
    ASSERT_TRUE(value);
    auto record = RecordReader::of(*value, "struct UserInfo");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->string({"displayName", "display_name"}).value(), "A");
    EXPECT_EQ(record->string({"playKey", "play_key"}).value(), "k");
    EXPECT_EQ(record->optional_string({"nil"}).value(), std::nullopt);
    EXPECT_EQ(record->optional_string({"absent"}).value(), std::nullopt);
    EXPECT_EQ(record->integer<std::uint8_t>({"ok"}).value(), 7);
    EXPECT_EQ(record->optional_integer<std::int32_t>({"nil"}).value(), std::nullopt);
    EXPECT_EQ(record->boolean({"flag"}).value(), true);

    const struct {
        ParseError error;
        std::string_view text;
    } failures[] = {
        {record->integer<std::uint8_t>({"small"}).error(), "invalid value: integer `300`, out of range for field `small`"},
        {record->integer<std::uint32_t>({"neg"}).error(), "invalid value: integer `-1`, out of range for field `neg`"},
        {record->integer<int>({"n"}).error(), "invalid type: string \"5\", expected an integer"},
        {record->string({"absent", "ab_sent"}).error(), "missing field `absent`"},
        {record->string({"ok"}).error(), "invalid type: integer `7`, expected a string"},
        {record->boolean({"nil"}).error(), "invalid type: null, expected a boolean"},
    };
    for (const auto& f : failures) EXPECT_EQ(f.error.text(), f.text);

    auto both = parse_strict(R"({"connectCode":"A#1","connect_code":"B#2"})");
    ASSERT_TRUE(both);
    auto twice = RecordReader::of(*both)->string({"connectCode", "connect_code"});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "duplicate field `connectCode`");

    auto not_object = parse_strict("[1]");
    EXPECT_EQ(RecordReader::of(*not_object, "struct UserInfo").error().text(),
              "invalid type: sequence, expected struct UserInfo");
}

}  // namespace
}  // namespace common::json
