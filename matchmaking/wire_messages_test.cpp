/*
 * Checks the matchmaking wire messages from both sides. Writers must produce exact JSON text, with
 * keys in a fixed order, optional keys only when set, and non-finite numbers written as null.
 * Readers take each record in object form or positional array form. They are strict about the keys
 * they list (type, duplicates, lone surrogates, out-of-range numbers) and skip every other key,
 * within a nesting limit. Failures are checked by substring of the error text, and each must carry
 * a " at line " position.
 */
#include "matchmaking/wire_messages.h"

#include <gtest/gtest.h>

namespace matchmaking {
namespace {

// Fields left at their defaults are still written: empty user strings, search mode 0 with an empty
// connectCode array, and korvelProtocol 2 even though the test never sets it. Candidates, the
// pelko keys and debug are left out.
TEST(JoinWriting, BareJoinHoldsOnlyTheAlwaysPresentKeysInOrder) {
    JoinMessage join;
    join.app_version = "3.1.0";
    join.port = 2626;
    join.ip_address_lan = "10.0.0.2:2626";
    join.nat_type = "unknown";
    EXPECT_EQ(write_message(join),
              R"({"type":"join","user":{"uid":"","playKey":"","connectCode":"","displayName":""},)"
              R"("search":{"mode":0,"connectCode":[]},"appVersion":"3.1.0","korvelProtocol":2,"port":2626,)"
              R"("ipAddressLan":"10.0.0.2:2626","natType":"unknown"})");
}

TEST(JoinWriting, EveryOptionalKeyInItsPlace) {
    JoinMessage join;
    join.user = {"u1", "pk", "AB#1", "Név"};
    join.search = {2, {65, 66, 35, 49}};
    join.app_version = "3.1.0";
    join.port = 40000;
    join.ip_address_lan = "192.168.1.20:2626";
    join.candidates = {{"203.0.113.5", 40000, "srflx"}, {"192.168.1.20", 2626, "host"}};
    join.nat_type = "cone";
    join.pelko_level = 9;
    join.pelko_character = "fox";
    DebugOverrides debug;
    debug.latitude = 1.5;
    debug.continent = "EU";
    debug.mmr = 1e300 * 1e300;  // not finite
    join.debug = debug;
    // The expected text fixes the order: candidates come after ipAddressLan, then natType,
    // pelkoLevel, pelkoCharacter, and debug last. Inside debug, only the set fields appear, and
    // the infinite mmr becomes null.
    EXPECT_EQ(write_message(join),
              R"({"type":"join","user":{"uid":"u1","playKey":"pk","connectCode":"AB#1","displayName":"Név"},)"
              R"("search":{"mode":2,"connectCode":[65,66,35,49]},"appVersion":"3.1.0","korvelProtocol":2,)"
              R"("port":40000,"ipAddressLan":"192.168.1.20:2626","candidates":[{"ip":"203.0.113.5","port":40000,)"
              R"("type":"srflx"},{"ip":"192.168.1.20","port":2626,"type":"host"}],"natType":"cone","pelkoLevel":9,)"
              R"("pelkoCharacter":"fox","debug":{"latitude":1.5,"continent":"EU","mmr":null}})");
}

// An engaged but empty debug optional still writes "debug":{}, so the key's presence follows the
// optional and not its contents. The default join puts an empty ipAddressLan just before it.
TEST(JoinWriting, EmptyDebugBlockIsAnEmptyObject) {
    JoinMessage join;
    join.debug.emplace();
    EXPECT_TRUE(write_message(join).ends_with(R"("ipAddressLan":"","debug":{}})"));
}

TEST(StringWriting, EscapesExactlyTheQueuesSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The case with the leading NUL is built with an explicit length of 4, so the embedded zero
    // byte stays in the input.
    const Case cases[] = {
        {"say \"hi\"\n", R"("say \"hi\"\n")"},
        {"a\\b/c", R"("a\\b/c")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE3\x81\x82 \xF0\x9F\x98\x80", "\"\xE3\x81\x82 \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The expected outputs show that the appended text includes the surrounding quotes.
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// One TypeOnlyMessage writer serves both ping and cancel, because it writes whatever type text it
// is given. The resume token's quote is escaped like any other string.
TEST(OtherWriting, ResumeAndTypeOnly) {
    EXPECT_EQ(write_message(ResumeMessage{"t-1", "tok\"en"}), R"({"type":"resume","ticketId":"t-1","token":"tok\"en"})");
    EXPECT_EQ(write_message(TypeOnlyMessage{"ping"}), R"({"type":"ping"})");
    EXPECT_EQ(write_message(TypeOnlyMessage{"cancel"}), R"({"type":"cancel"})");
}

// In array form the values are positional and there is no type slot: ["t2","k2"] reads as ticketId
// then token, and [3.25] supplies only secondsInQueue.
TEST(Reading, ValidRecordsInObjectAndArrayForm) {
    EXPECT_EQ(read_envelope(R"({"type":"joined","ticketId":"x"})")->type, "joined");
    // In the envelope's array form, the first element is the type.
    EXPECT_EQ(read_envelope(R"(["status"])")->type, "status");

    // Whitespace after the object, including a newline, is accepted, unlike the second object
    // rejected further down.
    auto joined = read_joined("{\"type\":\"joined\",\"ticketId\":\"t1\",\"token\":\"k1\"} \n");
    ASSERT_TRUE(joined) << joined.error().text;
    EXPECT_EQ(joined->ticket_id, "t1");
    EXPECT_EQ(joined->token, "k1");
    EXPECT_EQ(read_joined(R"(["t2","k2"])")->token, "k2");

    auto status = read_status(R"({"type":"status","secondsInQueue":12})");
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(status->seconds_in_queue, 12.0);
    EXPECT_FALSE(status->seat_reserved);
    // Object form does not require a type key, and seatReserved defaults to false when it is
    // absent.
    EXPECT_TRUE(read_status(R"({"secondsInQueue":0.5,"seatReserved":true})")->seat_reserved);
    EXPECT_EQ(read_status(R"([3.25])")->seconds_in_queue, 3.25);

    // The players content is not checked; only matchId and isHost are read here.
    auto match = read_match_summary(R"({"type":"match","matchId":"m1","isHost":true,"players":[{"a":[1,2]}]})");
    ASSERT_TRUE(match) << match.error().text;
    EXPECT_EQ(match->match_id, "m1");
    EXPECT_TRUE(match->is_host);

    auto error = read_error_message(R"({"type":"error","error":"Version too old"})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, "Version too old");
    EXPECT_EQ(error->latest_version, "");
    // latestVersion is empty when absent; in array form it is the second element, after the error
    // text.
    EXPECT_EQ(read_error_message(R"(["x","3.1.0"])")->latest_version, "3.1.0");
}

// Wraps any reader in one function-pointer type, so readers with different record types can share
// one case table; only success or the error survives.
template <auto Reader>
ReadResult<bool> succeeded(std::string_view frame) {
    auto r = Reader(frame);
    if (r) return true;
    return std::unexpected(r.error());
}

TEST(Reading, MalformedMessagesNameTheFailureAndItsPlace) {
    struct Case {
        const char* label;
        ReadResult<bool> (*read)(std::string_view);
        const char* frame;
        const char* error;
    };
    const Case cases[] = {
        {"seconds as a string", &succeeded<read_status>, R"({"secondsInQueue":"12"})",
         "invalid type: string \"12\", expected f64 at line 1 column 23"},
        {"no seconds", &succeeded<read_status>, R"({"seatReserved":true})", "missing field `secondsInQueue` at line 1 column 21"},
        {"null for an optional", &succeeded<read_error_message>, R"({"error":"x","latestVersion":null})",
         "invalid type: null, expected a string at line 1 column 34"},
        {"ticket twice", &succeeded<read_joined>, R"({"ticketId":"a","ticketId":"b","token":"t"})", "duplicate field `ticketId`"},
        {"a second object after", &succeeded<read_joined>, R"({"ticketId":"a","token":"t"} {})", "trailing characters"},
        {"not an object", &succeeded<read_envelope>, "5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
        {"array too long", &succeeded<read_joined>, R"(["a","b","c"])", "invalid length 3, expected struct Joined with 2 elements"},
        {"array without a required value", &succeeded<read_match_summary>, R"([])", "invalid length 0, expected struct MatchSummary with 2 elements"},
        {"type not a string", &succeeded<read_envelope>, R"({"type":1})", "expected a string"},
        {"no type", &succeeded<read_envelope>, "{\n  \"kind\": \"joined\"\n}", "missing field `type` at line 3 column 1"},
        {"byte-order mark", &succeeded<read_envelope>, "\xEF\xBB\xBF{\"type\":\"x\"}", "expected value"},
        {"not JSON", &succeeded<read_error_message>, "error!", "at line 1 column"},
        // Listed keys stay strict whatever the unlisted keys beside them hold.
        {"type twice", &succeeded<read_envelope>, R"({"type":"match","type":"error"})", "duplicate field `type`"},
        {"match id twice, nested duplicates beside", &succeeded<read_match_summary>,
         R"({"type":"match","matchId":"a","players":[{"a":1,"a":2}],"matchId":"b"})", "duplicate field `matchId`"},
        {"error text twice", &succeeded<read_error_message>, R"({"error":"a","error":"b"})", "duplicate field `error`"},
        {"seconds beyond a double", &succeeded<read_status>, R"({"type":"status","secondsInQueue":1e400})",
         "number out of range"},
        {"seconds beyond a double, array form", &succeeded<read_status>, R"([1e400])", "number out of range"},
        // A listed string holding a lone surrogate is that record's failure.
        {"match id with a lone surrogate", &succeeded<read_match_summary>, R"({"type":"match","matchId":"\udc00"})",
         "invalid value: lone surrogate in hex escape for field `matchId` at line 1 column 35"},
        {"error text with a lone surrogate", &succeeded<read_error_message>, R"({"type":"error","error":"x\ud800"})",
         "lone surrogate in hex escape for field `error`"},
        {"type with a lone surrogate", &succeeded<read_envelope>, R"({"type":"\ud800"})",
         "lone surrogate in hex escape for field `type`"},
        {"lone surrogate, array form", &succeeded<read_joined>, R"(["\ud800","t"])",
         "invalid type: string with a lone surrogate, expected a string"},
        // A key holding a lone surrogate names no field and keeps its mark to itself: the listed
        // value after it is still that record's failure.
        {"error text after a key with a lone surrogate", &succeeded<read_error_message>,
         R"({"type":"error","\ud800":1,"error":"x\ud800"})", "lone surrogate in hex escape for field `error`"},
        {"version after a key with a lone surrogate", &succeeded<read_error_message>,
         R"({"type":"error","\udfff":[],"error":"Banned","latestVersion":"3\ud800"})",
         "lone surrogate in hex escape for field `latestVersion`"},
        {"type after a key with a lone surrogate", &succeeded<read_envelope>, R"({"\ud800type":"match","type":"\udc00"})",
         "lone surrogate in hex escape for field `type`"},
        {"match id after unlisted keys and values with lone surrogates", &succeeded<read_match_summary>,
         R"({"type":"match","\udc00":"\udc00","players":[{"\ud800":"\udbff"}],"matchId":"\udbff\u0041"})",
         "lone surrogate in hex escape for field `matchId`"},
        {"match id only under a key with a lone surrogate", &succeeded<read_match_summary>,
         R"({"type":"match","matchId\udc00":"m2"})", "missing field `matchId`"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.frame);
        ASSERT_FALSE(r) << c.label;
        EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.label << ": " << r.error().text;
        // This holds even for cases whose expected fragment has no position, such as duplicate
        // fields or trailing characters, so every failure carries one.
        EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << c.label << ": " << r.error().text;
    }
}

TEST(Reading, KeysNotListedAreSkippedWhateverTheyHold) {
    // A newer service may add anything beside the listed keys; the record still reads.
    const std::string match_frames[] = {
        R"({"type":"match","matchId":"m2","players":[{"a":1,"a":2}]})",
        R"({"type":"match","matchId":"m2","elo":1e400})",
        R"({"type":"match","players":[{"elo":-1e400,"x":{"y":1,"y":[2]}}],"isHost":true,"matchId":"m2"})",
        // Lone surrogate escapes are legal JSON, in a value or in a key.
        R"({"type":"match","matchId":"m2","x":"\ud800"})",
        R"({"type":"match","matchId":"m2","\ud800":1})",
        R"({"type":"match","matchId":"m2","players":[{"name":"a\udc00b"}]})",
        R"({"\ud800":"\udc00","type":"match","\udbff\u0041":{"\udfff":["\ud800"]},"matchId":"m2"})",
        R"({"matchId\ud800":"x","type":"match","matchId":"m2"})",  // no second matchId
    };
    // Both the envelope reader and the match reader must accept every frame. In the last frame,
    // the key with the surrogate suffix is distinct, so matchId is not duplicated.
    for (const auto& frame : match_frames) {
        auto envelope = read_envelope(frame);
        ASSERT_TRUE(envelope) << frame << ": " << envelope.error().text;
        EXPECT_EQ(envelope->type, "match");
        auto match = read_match_summary(frame);
        ASSERT_TRUE(match) << frame << ": " << match.error().text;
        EXPECT_EQ(match->match_id, "m2");
    }
    const std::string error_frames[] = {
        R"({"type":"error","error":"x","meta":{"a":1,"a":2}})",
        R"({"type":"error","error":"x","code":1e400,"code":2})",
        R"({"type":"error","error":"x","meta":"\udfff"})",
    };
    for (const auto& frame : error_frames) {
        ASSERT_TRUE(read_envelope(frame)) << frame;
        auto error = read_error_message(frame);
        ASSERT_TRUE(error) << frame << ": " << error.error().text;
        EXPECT_EQ(error->error, "x");
    }
}

TEST(Reading, NestingIsBoundedEvenInKeysNotListed) {
    // An otherwise valid match frame whose unlisted value nests `depth` containers inside the root.
    const auto frame = [](std::size_t depth) {
        // Example: depth 2 gives "x":[[]] inside the root object.
        return R"({"type":"match","matchId":"m","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // frame(127) is the root object plus 127 arrays, 128 levels in all, and passes. One more
    // array, or 5000, fails both readers with the recursion message.
    EXPECT_TRUE(read_envelope(frame(127))) << "128 levels with the root are read";
    EXPECT_TRUE(read_match_summary(frame(127)));
    for (const std::size_t depth : {128u, 5000u}) {
        auto envelope = read_envelope(frame(depth));
        ASSERT_FALSE(envelope) << depth;
        EXPECT_NE(envelope.error().text.find("recursion limit exceeded"), std::string::npos) << envelope.error().text;
        EXPECT_FALSE(read_match_summary(frame(depth))) << depth;
    }
}

// No case folding is done: "Joined" is kept as written and does not become "joined".
TEST(Reading, TypeIsComparedByteForByteByTheSession) {
    // The envelope reads any text; the session ignores kinds it does not know ("Joined").
    EXPECT_EQ(read_envelope(R"({"type":"Joined"})")->type, "Joined");
}

}  // namespace
}  // namespace matchmaking
