#include "common/strict_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/colliding_names.h"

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
    // At the bound the value is whole: it can be copied, printed and destroyed.
    const std::string at_bound = std::string(kDefaultMaxDepth, '[') + std::string(kDefaultMaxDepth, ']');
    auto ok = parse_strict(at_bound);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Value(*ok).dump(), at_bound);

    std::string deep_object;
    for (int i = 0; i < 50000; ++i) deep_object += R"({"a":)";
    const std::string deep_array = std::string(50000, '[') + std::string(50000, ']');
    for (auto* parse : {&parse_strict, &parse_record}) {
        for (const std::string& input :
             {deep_array, deep_object, R"({"language":"ja","extra":)" + deep_array + "}",
              std::string(kDefaultMaxDepth + 1, '[') + std::string(kDefaultMaxDepth + 1, ']')}) {
            auto deep = (*parse)(input, Limits{});
            ASSERT_FALSE(deep) << input.substr(0, 40);
            EXPECT_EQ(deep.error().message, "recursion limit exceeded");
        }
    }
    EXPECT_FALSE(parse_strict("[[[]]]", Limits{.max_depth = 2}));
    EXPECT_TRUE(parse_strict("[[]]", Limits{.max_depth = 2}));
}

TEST(ParseStrict, RefusesTextsLongerThanItsLimit) {
    const std::string big = "[" + std::string(kDefaultMaxBytes, ' ') + "]";
    for (auto* parse : {&parse_strict, &parse_record}) {
        auto refused = (*parse)(big, Limits{});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(),
                  fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", big.size(), kDefaultMaxBytes));
    }
    EXPECT_TRUE(parse_strict(R"("12345")", Limits{.max_bytes = 7}));
    EXPECT_FALSE(parse_strict(R"("123456")", Limits{.max_bytes = 7}));
}

// A record that skips unknown keys reads its known fields whatever the unknown ones hold, and
// the known fields keep every strict rule.
TEST(ParseRecord, SkipsWhateverAnUnknownKeyHolds) {
    const std::string many_digits = "1" + std::string(400, '0');
    const std::string_view inputs[] = {
        R"({"language":"ja","extra":{"a":1,"a":2}})",
        R"({"language":"ja","n":1e400})",
        R"({"n":-1E+400,"language":"ja"})",
        R"({"language":"ja","x":[{"k":[1e999,{"d":null,"d":2.5e308}]}],"y":0.0})",
        R"({"language":"ja","x":1e-400,"extra":{"language":1,"language":2}})",
    };
    for (std::string_view input : inputs) {
        auto value = parse_record(input);
        ASSERT_TRUE(value) << input << ": " << value.error().text();
        EXPECT_EQ(RecordReader::of(*value)->string({"language"}).value(), "ja") << input;
    }
    auto digits = parse_record(R"({"language":"ja","big":)" + many_digits + "}");
    ASSERT_TRUE(digits);
    EXPECT_EQ(RecordReader::of(*digits)->string({"language"}).value(), "ja");

    // Text that only looks like a number is left alone, also after escaped quotes.
    auto texts = parse_record(R"({"a":"1e400","b":"x\"1e400","c":null,"d":1e400,"e":1e-400})");
    ASSERT_TRUE(texts);
    auto record = RecordReader::of(*texts).value();
    EXPECT_EQ(record.string({"a"}).value(), "1e400");
    EXPECT_EQ(record.string({"b"}).value(), "x\"1e400");
    EXPECT_EQ(record.optional_string({"c"}).value(), std::nullopt);
    EXPECT_EQ(record.value()["e"], Value(0.0));

    const struct {
        std::string_view input;
        std::string error;
    } known_fields[] = {
        {R"({"language":"ja","language":"en"})", "duplicate field `language`"},
        {R"({"language":null,"x":1,"language":"en"})", "duplicate field `language`"},
        {R"({"language":1e400})", "invalid value: number out of range for field `language`"},
        {R"({"language":7})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : known_fields) {
        auto value = parse_record(c.input);
        ASSERT_TRUE(value) << c.input;
        auto field = RecordReader::of(*value)->optional_string({"language"});
        ASSERT_FALSE(field) << c.input;
        EXPECT_EQ(field.error().text(), c.error) << c.input;
    }
    // Everything that is not about unknown keys stays an error, with its position.
    const struct {
        std::string_view input;
        std::string_view error;
    } syntax[] = {
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"a":1e400 x})", "expected `,` or `}` at line 1 column 12"},
        {"[1e400", "EOF while parsing a list at line 1 column 6"},
        {"1e400", "invalid type: number out of range, expected record"},
    };
    for (const auto& c : syntax) {
        auto value = parse_record(c.input);
        const std::string text = value ? RecordReader::of(*value).error().text() : value.error().text();
        EXPECT_EQ(text, c.error) << c.input;
    }
    // The strict reader still refuses both everywhere.
    EXPECT_EQ(parse_strict(R"({"language":"ja","extra":{"a":1,"a":2}})").error().text(),
              "duplicate field `a` at line 1 column 35");
    EXPECT_EQ(parse_strict(R"({"language":"ja","n":1e400})").error().text(),
              "number out of range at line 1 column 26");
}

// A lone surrogate escape is legal JSON syntax: outside the record's fields it is skipped like
// anything else; in a field that is read it is that field's error.
TEST(ParseRecord, SkipsLoneSurrogatesOutsideItsFields) {
    const std::string_view inputs[] = {
        R"({"language":"ja","x":"\ud800"})",
        R"({"language":"ja","x":"a\udc00b"})",
        R"({"language":"ja","x":"\uDBFF\u0041"})",         // a high one followed by no low one
        R"({"language":"ja","x":"\ud800\ud800\udc00"})",  // a lone one, then a pair
        R"({"\ud800":1,"language":"ja"})",
        R"({"language":"ja","x":["\udfff",{"\udfff":"\ud800"}]})",
        R"({"language":"ja","x":"\\ud800"})",  // an escaped backslash, no escape at all
    };
    for (std::string_view input : inputs) {
        auto value = parse_record(input);
        ASSERT_TRUE(value) << input << ": " << value.error().text();
        EXPECT_EQ(RecordReader::of(*value)->string({"language"}).value(), "ja") << input;
    }
    // A pair is a character like any other, and stays whole in record mode too.
    auto pair = parse_record(R"({"language":"\ud83c\udfae","x":"\ud800"})");
    ASSERT_TRUE(pair);
    EXPECT_EQ(RecordReader::of(*pair)->string({"language"}).value(), "\xF0\x9F\x8E\xAE");

    const struct {
        std::string_view input;
        std::string error;
    } known_fields[] = {
        {R"({"language":"\ud800"})", "invalid value: lone surrogate in hex escape for field `language`"},
        {R"({"language":"ja\udc00"})", "invalid value: lone surrogate in hex escape for field `language`"},
        {R"({"language":"\ud83c\udfae\ud83c"})", "invalid value: lone surrogate in hex escape for field `language`"},
    };
    for (const auto& c : known_fields) {
        auto value = parse_record(c.input);
        ASSERT_TRUE(value) << c.input << ": " << value.error().text();
        auto field = RecordReader::of(*value)->optional_string({"language"});
        ASSERT_FALSE(field) << c.input;
        EXPECT_EQ(field.error().text(), c.error) << c.input;
    }
    // A reader that walks the values itself sees a value of no string type.
    auto nested = parse_record(R"({"x":["ok","\ud800"]})");
    ASSERT_TRUE(nested);
    const Value& second = (*nested)["x"][1];
    EXPECT_FALSE(second.is_string());
    EXPECT_EQ(invalid_type(second, "a string").text(), "invalid type: string with a lone surrogate, expected a string");

    // Syntax errors around them keep their positions; the strict reader still refuses them.
    EXPECT_EQ(parse_record(R"({"x":"\ud800" 1})").error().text(), "expected `,` or `}` at line 1 column 15");
    EXPECT_EQ(parse_record(R"({"x":"\ud800\u12"})").error().text(), "invalid escape at line 1 column 17");
    EXPECT_EQ(parse_strict(R"({"x":"\u00e9\u12"})").error().text(), "invalid escape at line 1 column 17");
    EXPECT_EQ(parse_strict(R"({"language":"ja","x":"\ud800"})").error().text(),
              "lone surrogate in hex escape at line 1 column 29");
}

// The values of a parsed record that hold a lone surrogate (kept as binary), wherever they are.
std::size_t defects_in(const Value& value) {
    if (value.is_binary()) return 1;
    std::size_t n = 0;
    if (value.is_structured())
        for (const auto& member : value) n += defects_in(member);
    return n;
}

// Keys hold lone surrogates too: each string that held one is marked, and only that string, so a
// key before a field can neither pass its mark on to the field's value nor take the value's.
TEST(ParseRecord, MarksExactlyTheStringsThatHeldALoneSurrogate) {
    const std::string lone = "failed: invalid value: lone surrogate in hex escape for field `error`";
    const struct {
        std::string_view input;
        std::string read;     // the field `error` as read: its value, or "failed: " and the failure
        std::size_t defects;  // values (not keys) that held a lone surrogate
    } cases[] = {
        {R"({"type":"error","\ud800":1,"error":"x\ud800"})", lone, 1},
        {R"({"\udc00":"a","error":"x\udc00"})", lone, 1},
        {R"({"\uDBFF":1,"error":"\uDFFF"})", lone, 1},
        {R"({"\ud800":"\ud800","error":"x"})", "x", 1},
        {R"({"\ud800":{"\udbff":["\udfff",{"\udc00":"\ud83c\udfae"}]},"error":"\ud800"})", lone, 2},
        {R"({"x":["\ud800","\ud800"],"\ud800":"\ud800","error":"\ud800\ud800"})", lone, 4},
        {R"({"\ud800":1,"\udc00":2,"b":"ok","error":"ab\udbff"})", lone, 1},  // at the end
        {R"({"a":"\ud800","\udc00":2,"error":"\uD800\u0041"})", lone, 2},  // high, then no low
        {R"({"\ud800\udc00\udc00":1,"error":"\udc00\ud800"})", lone, 1},  // low before high
        {R"({"\ud800":1,"error":"\ud800\\udc00"})", lone, 1},  // the low one's backslash escaped
        {R"({"\ud800":1,"error":"ok"})", "ok", 0},
        {R"({"\ud800":1,"error":"x\ud83c\udfae"})", "x\xF0\x9F\x8E\xAE", 0},  // a pair
        {R"({"\ud800":1,"error":"x\\ud800"})", "x\\ud800", 0},  // an escaped backslash, no escape
        {R"({"err\ud800or":"x","error":"y"})", "y", 0},  // no second `error`
        {R"({"error\udc00":"x"})", "failed: missing field `error`", 0},
        {R"({"\ud800":"error","error":"\ud83c\udfae\ud83c"})", lone, 1},
    };
    for (const auto& c : cases) {
        auto value = parse_record(c.input);
        ASSERT_TRUE(value) << c.input << ": " << value.error().text();
        EXPECT_EQ(defects_in(*value), c.defects) << c.input;
        const auto field = RecordReader::of(*value)->string({"error"});
        EXPECT_EQ(field ? *field : "failed: " + field.error().text(), c.read) << c.input;
    }
    // A key with a pair names its field; one with a lone surrogate beside it names none.
    auto pair_key = parse_record(R"({"\ud83c":"lone","\ud83c\udfae":"pair","\udfae":"lone"})");
    ASSERT_TRUE(pair_key);
    EXPECT_EQ(RecordReader::of(*pair_key)->string({"\xF0\x9F\x8E\xAE"}).value(), "pair");
}

TEST(ParseStrict, KeepsMembersInDocumentOrder) {
    auto value = parse_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"z":1,"a":2,"m":3})");
}

// An object whose keys were computed to share one value of the standard string hash: with that
// hash as the duplicate check's, these 100,000 keys took 36 s (minutes in a sanitizer build, where
// the test's time limit ends it); keyed, they read like any keys, and a repeat of one of them is
// still found where it stands.
TEST(ParseStrict, ReadsKeysCraftedForTheStandardHashAndStillFindsARepeat) {
    const auto keys = common::testing::colliding_names(100'000);
    std::string text = "{";
    for (const std::string& key : keys) text += Value(key).dump() + ":0,";  // escapes control bytes
    const std::string repeated = Value(keys[keys.size() / 2]).dump() + ":1}";
    const std::string whole = text.substr(0, text.size() - 1) + "}";
    const struct {
        const char* kind;
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"distinct", whole, ""},
        {"repeat", text + repeated,
         fmt::format("duplicate field `{}` at line 1 column {}", keys[keys.size() / 2], text.size() + repeated.size() - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto value = parse_strict(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(value) << value.error().text();
        ASSERT_EQ(value->size(), keys.size());
        EXPECT_EQ(value->begin().key(), keys.front());
        EXPECT_EQ((--value->end()).key(), keys.back());
    }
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

    // Values built in code carry signed numbers; a non-negative one fits an unsigned field.
    const Value built = {{"level", 3}, {"below", -3}};
    EXPECT_EQ(RecordReader::of(built)->integer<std::uint8_t>({"level"}).value(), 3);
    EXPECT_EQ(RecordReader::of(built)->integer<std::uint8_t>({"below"}).error().text(),
              "invalid value: integer `-3`, out of range for field `below`");

    auto not_object = parse_strict("[1]");
    EXPECT_EQ(RecordReader::of(*not_object, "struct UserInfo").error().text(),
              "invalid type: sequence, expected struct UserInfo");
}

}  // namespace
}  // namespace common::json
