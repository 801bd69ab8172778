// JSON Pointer selection and the form an answer takes in the log.

#include "glisso-hq-api/graphql.h"

#include <gtest/gtest.h>

namespace glisso_hq_api {
namespace {

// Each case below checks one JSON Pointer token rule against a document built to exercise it.
TEST(Pointer, SelectsByTheRulesOfRfc6901) {
    // Keys cover the escaped characters ('/' as ~1, '~' as ~0), characters passed through
    // unchanged, the empty key and a null value.
    const auto document = common::json::parse_strict(
        R"({"foo": ["bar", "baz"], "": 0, "a/b": 1, "c%d": 2, "e^f": 3, "g|h": 4, "i\\j": 5,
            "k\"l": 6, " ": 7, "m~n": 8, "data": {"x": null}})");
    ASSERT_TRUE(document.has_value());
    struct Case {
        const char* pointer;
        const char* expected;  // the value written compactly; null: no value there
    };
    for (const Case& c : {
             // The root's dump is not compared here; the identity check after the loop covers it.
             Case{"", nullptr},  // the whole document (checked below)
             Case{"/foo", R"(["bar","baz"])"}, Case{"/foo/0", R"("bar")"}, Case{"/foo/1", R"("baz")"},
             Case{"/", "0"}, Case{"/a~1b", "1"}, Case{"/c%d", "2"}, Case{"/e^f", "3"}, Case{"/g|h", "4"},
             Case{"/i\\j", "5"}, Case{"/k\"l", "6"}, Case{"/ ", "7"}, Case{"/m~0n", "8"}, Case{"/data/x", "null"},
         }) {
        const auto* selected = select_pointer(*document, c.pointer);
        // "/data/x" must resolve too: a present JSON null is a value, unlike the nullptr that
        // means absent.
        ASSERT_NE(selected, nullptr) << c.pointer;
        if (c.expected) {
            EXPECT_EQ(selected->dump(), c.expected) << c.pointer;
        }
    }
    // The root comes back as the document's own address.
    EXPECT_EQ(select_pointer(*document, ""), &*document);
    // In order: no leading slash, index past the end, leading zero, the "-" index, non-numeric
    // index, stepping into null, absent key, unknown escape ~2, dangling ~, absent key.
    for (const char* missing : {"foo", "/foo/2", "/foo/01", "/foo/-", "/foo/x", "/data/x/y", "/data/y", "/m~2n", "/m~",
                                "/missing"})
        EXPECT_EQ(select_pointer(*document, missing), nullptr) << missing;
}

TEST(LoggedBody, MasksSecretsAndCapsAtACharacterBoundary) {
    // Each occurrence of a secret is masked, under any key.
    EXPECT_EQ(loggable_body("{\"playKey\":\"abc\",\"x\":\"abc\"}", {"abc"}),
              "{\"playKey\":\"[redacted]\",\"x\":\"[redacted]\"}");
    EXPECT_EQ(loggable_body("short", {}), "short");
    // A body of exactly the cap is kept whole with no truncation note.
    const std::string exact(kLoggedBodyBytes, 'a');
    EXPECT_EQ(loggable_body(exact, {}), exact);
    // A two-byte character across the cut is left out whole.
    const std::string across = std::string(kLoggedBodyBytes - 1, 'a') + "é" + "tail";
    EXPECT_EQ(loggable_body(across, {}), std::string(kLoggedBodyBytes - 1, 'a') + " [truncated, " +
                                             std::to_string(across.size()) + " bytes in all]");
}

TEST(Debug, EveryVariantNamesItself) {
    const common::json::ParseError parse{"expected value", 1, 2};
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::MissingResponseData{}}), "MissingResponseData");
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::MissingResponseField{"/data/x"}}), R"(MissingResponseField("/data/x"))");
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::IO{"broken"}}), R"(IO("broken"))");
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::InvalidResponseType{parse}}),
              R"(InvalidResponseType(ParseError { message: "expected value", line: 1, column: 2 }))");
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::InvalidResponseJSON{parse}}),
              R"(InvalidResponseJSON(ParseError { message: "expected value", line: 1, column: 2 }))");
    // The argument is a real newline; the debug form writes it escaped inside quotes.
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::Server{"[\n]"}}), R"(Server("[\n]"))");
    // A nested HTTP error renders in its own form, with the transport kind shown by name.
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::Request{HttpError{HttpError::Transport{TransportKind::Dns, "no"}}}}),
              R"(Request(Transport { kind: Dns, message: "no" }))");
}

// The service's errors array may be megabytes long: its log form holds the start, cut like a body.
TEST(Debug, TheServersTextIsCappedLikeABody) {
    // 10 MiB of 'e' between brackets: 10485762 bytes in all.
    const std::string errors = "[" + std::string(10 * 1024 * 1024, 'e') + "]";
    // The opening bracket counts toward the cap, so kLoggedBodyBytes - 1 'e's follow it, and the
    // closing quote and parenthesis come after the note.
    EXPECT_EQ(debug_string(GraphQLError{GraphQLError::Server{errors}}),
              "Server(\"[" + std::string(kLoggedBodyBytes - 1, 'e') + " [truncated, " + std::to_string(errors.size()) +
                  " bytes in all]\")");
}

}  // namespace
}  // namespace glisso_hq_api
