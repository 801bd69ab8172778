// Reading the user file and the service's user-info answer: the spellings of each key, the array
// form, and the errors a broken document gives.

#include "user/user_info.h"

#include <gtest/gtest.h>

namespace user {
namespace {

// Exactly kChatMessageCount single-letter messages, so apply_chat_message_rule keeps the list
// instead of replacing it.
const char* const kSixteen =
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"])";

// One user-file case; `error` is matched as a prefix of the reader's error text.
struct FileCase {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
};

TEST(UserFile, KeysInEitherSpellingArrayFormAndErrors) {
    // The cases cover both key spellings, the array form, and rejection. Unknown keys are skipped
    // even when they repeat a key or hold 1e400, while 1e400 in a known field fails.
    const FileCase cases[] = {
        {"camel", R"({"uid":"u","playKey":"k","displayName":"d","connectCode":"C#1","latestVersion":"3"})", ""},
        {"snake", R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3"})", ""},
        {"unknown keys skipped", R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1",)"
                                 R"("latest_version":"3","extra":{"deep":[1,2]},"Uid":5})", ""},
        {"unknown keys hold anything",
         R"({"uid":"u","x":{"a":1,"a":2},"y":1e400,"play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3"})", ""},
        {"a known field holds a number beyond a double",
         R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3","chatMessages":1e400})",
         "invalid value: number out of range for field `chat_messages`"},
        {"chat null", R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3","chatMessages":null})", ""},
        {"mixed spellings are one field twice",
         R"({"uid":"u","play_key":"k","displayName":"d","display_name":"e","connect_code":"C#1","latest_version":"3"})",
         "duplicate field `display_name`"},
        {"no play key", R"({"uid":"u","display_name":"d","connect_code":"C#1","latest_version":"3"})",
         "missing field `play_key`"},
        {"missing fields in field order", R"({"latest_version":"3"})", "missing field `uid`"},
        {"number for a text", R"({"uid":7,"play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3"})",
         "invalid type: integer `7`, expected a string"},
        {"array form", R"(["u","k","d","C#1","3",null])", ""},
        {"array too short", R"(["u","k","d","C#1","3"])", "invalid length 5, expected struct UserInfo with 6 elements"},
        {"not a record", "true", "invalid type: boolean `true`, expected struct UserInfo"},
        {"a text is never quoted", R"("secret-play-key")", "invalid type: string, expected struct UserInfo"},
        {"chat as a text is never quoted",
         R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3","chatMessages":"secret"})",
         "invalid type: string, expected a sequence"},
        {"a NUL byte in a text", R"({"uid":"u","play_key":"k\u0000secret","display_name":"d","connect_code":"C#1","latest_version":"3"})",
         "invalid value: a string holding a NUL byte"},
        {"a NUL byte in a chat message",
         R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3","chatMessages":["a\u0000"]})",
         "invalid value: a string holding a NUL byte"},
        {"keys are exact", R"({"UID":"u","play_key":"k","display_name":"d","connect_code":"C#1","latest_version":"3"})",
         "missing field `uid`"},
    };
    // Each success case carries uid "u", play key "k", connect code "C#1" and no chat list, so the
    // same checks hold for all of them.
    for (const auto& c : cases) {
        const auto info = read_user_info(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(info) << c.name << ": " << info.error().text();
            EXPECT_EQ(info->uid, "u") << c.name;
            EXPECT_EQ(info->play_key, "k") << c.name;
            EXPECT_EQ(info->connect_code, "C#1") << c.name;
            // Holds for the "chat null" case and for the array form's null sixth item: neither
            // becomes an empty list.
            EXPECT_FALSE(info->chat_messages) << c.name;
        } else {
            ASSERT_FALSE(info) << c.name;
            // Prefix matching lets the reader append more detail, such as the field name, without
            // breaking the case.
            EXPECT_TRUE(info.error().text().starts_with(c.error)) << c.name << ": " << info.error().text();
            // Checked on each error text: the play key, the top-level string and the chat text
            // cases all contain "secret", and none of it may appear in the message.
            EXPECT_EQ(info.error().text().find("secret"), std::string::npos) << c.name;
        }
    }
}

TEST(UserFile, SixteenChatMessagesAreKeptAnyOtherCountGivesTheDefaults) {
    // Builds a valid user file with the given chat_messages value, then applies the count rule the
    // caller must run after reading.
    auto with = [](const std::string& list) {
        auto info = read_user_info(R"({"uid":"u","play_key":"k","display_name":"d","connect_code":"C","latest_version":"3","chat_messages":)" +
                                   list + "}");
        EXPECT_TRUE(info);
        apply_chat_message_rule(info->chat_messages);
        return *info->chat_messages;
    };
    // Sixteen entries survive in order; three entries, null and [] each give the defaults.
    EXPECT_EQ(with(kSixteen).front(), "a");
    EXPECT_EQ(with(R"(["a","b","c"])"), default_chat_message_list());
    EXPECT_EQ(with("null"), default_chat_message_list());
    EXPECT_EQ(with("[]"), default_chat_message_list());
    const auto defaults = default_chat_message_list();
    // Pins the defaults' count and wording: first, fifteenth and last entry.
    ASSERT_EQ(defaults.size(), 16U);
    EXPECT_EQ(defaults.front(), "ggs");
    EXPECT_EQ(defaults[14], "let's play again later");
    EXPECT_EQ(defaults.back(), "bad connection");
}

// Parses with parse_record first, as read_user_info_answer expects an already parsed value.
common::json::JsonResult<UserInfoAPIResponse> answer(const std::string& text) {
    auto value = common::json::parse_record(text);
    EXPECT_TRUE(value) << text;
    return read_user_info_answer(*value);
}

TEST(UserInfoAnswer, RankFormsAndRequiredFields) {
    // Ends with a comma and lacks `rank`, so each case appends a rank and the closing brace.
    const std::string head = R"({"uid":"u","displayName":"d","connectCode":"C#1","latestVersion":"3","chatMessages":[],)";
    {
        // Object rank with only the global placing: regional stays absent, no `ranks` key leaves
        // singles empty, and ladder_from_rank yields tier 19.
        const auto a = answer(head + R"("rank":{"ratingOrdinal":2200,"ratingUpdateCount":10,"dailyGlobalPlacement":3}})");
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->rank.global_placing, 3);
        EXPECT_FALSE(a->rank.regional_placing);
        EXPECT_FALSE(a->ranks.singles);
        EXPECT_EQ(ladder_from_rank(a->rank).rank, 19);
    }
    {
        // Array rank with a null global placing, a singles ladder in its third spellings ("rp",
        // "gamesPlayed"), a null doubles ladder and a skipped unknown key.
        const auto a = answer(head + R"("rank":[1500.5,null,7,20],"ranks":{"singles":{"rp":2300,"gamesPlayed":50,"placement":5,"tier":"20XX"},"doubles":null,"other":1}})");
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->rank.regional_placing, 7);
        ASSERT_TRUE(a->ranks.singles);
        EXPECT_FALSE(a->ranks.doubles);
        EXPECT_EQ(a->ranks.singles->rating_update_count, 50U);
    }
    {
        // Duplicate keys and 1e400 inside unknown keys, at the top and inside `ranks`, do not fail
        // the answer.
        const auto a = answer(head + R"("rank":[1,null,null,5],"extra":{"k":1,"k":[1e400]},"ranks":{"other":{"a":1,"a":1}}})");
        ASSERT_TRUE(a) << "an unknown key may hold anything: " << a.error().text();
    }
    struct Bad {
        std::string text;
        std::string error;
    };
    // Each broken answer must fail, with its text starting with the expected prefix.
    for (const Bad& b : {
             // Dropping head's trailing comma and closing the object gives an answer with no rank.
             Bad{head.substr(0, head.size() - 1) + "}", "missing field `rank`"},
             Bad{R"({"uid":"u","displayName":"d","connectCode":"C#1","latestVersion":"3","rank":[1,null,null,5]})",
                 "missing field `chat_messages`"},
             Bad{head + R"("rank":[1,2,3]})", "invalid length 3, expected struct UserRankInfo with 4 elements"},
             Bad{head + R"("rank":{"ratingOrdinal":1,"ratingUpdateCount":-1}})", "invalid value: integer `-1`"},
             Bad{head + R"("rank":{"ratingOrdinal":1,"ratingUpdateCount":1,"dailyGlobalPlacement":65536}})",
                 "invalid value: integer `65536`"},
             Bad{R"({"uid":"u","displayName":"d","connectCode":"C#1","latestVersion":"3","chatMessages":null,"rank":[1,null,null,5]})",
                 "invalid type: null, expected a sequence"},
             Bad{head + R"("rank":[1,null,null,5],"ranks":{"singles":{"rp":1,"ratingOrdinal":2}}})",
                 "duplicate field `rating_ordinal`"},
             Bad{R"([1,2])", "invalid length 2, expected struct UserInfoAPIResponse with 7 elements"},
             Bad{R"({"uid":"u","displayName":"d\u0000","connectCode":"C#1","latestVersion":"3","chatMessages":[],"rank":[1,null,null,5]})",
                 "invalid value: a string holding a NUL byte"},

         }) {
        const auto a = answer(b.text);
        ASSERT_FALSE(a) << b.text;
        EXPECT_TRUE(a.error().text().starts_with(b.error)) << a.error().text();
    }
}

// Each case uses rating 2300 and 50 updates; placement 5 counts only with no tier or "20xx" in any
// letter case, giving tier 19 instead of 17.
TEST(UserInfoAnswer, LadderPlacementCountsOnlyWithoutTierOrWith20xx) {
    struct Case {
        std::optional<std::string> tier;
        std::optional<std::uint16_t> placement;
        std::uint16_t regional;
        std::uint8_t rank;
    };
    for (const Case& c : {Case{"20XX", 5, 5, 19}, Case{"20xx", 5, 5, 19}, Case{"20Xx", 5, 5, 19},
                          Case{std::nullopt, 5, 5, 19}, Case{"Master 3", 5, 0, 17}, Case{"20xx ", 5, 0, 17},
                          Case{"20xx", std::nullopt, 0, 17}}) {
        const LadderRank l = ladder_from_answer(UserLadderAPIResponse{2300.0F, 50, c.placement, c.tier});
        EXPECT_EQ(l.daily_regional_placement, c.regional) << c.tier.value_or("none");
        EXPECT_EQ(l.rank, c.rank) << c.tier.value_or("none");
        // ladder_from_answer never fills the global placement or a rating change.
        EXPECT_EQ(l.daily_global_placement, 0);
        EXPECT_EQ(l.rating_change, 0.0F);
    }
    // ladder_from_rank with no placings gives 16; with only 4 updates it gives 0 despite global
    // placing 3.
    EXPECT_EQ(ladder_from_rank(UserRankInfo{2200.0F, std::nullopt, std::nullopt, 10}).rank, 16);
    EXPECT_EQ(ladder_from_rank(UserRankInfo{2200.0F, 3, std::nullopt, 4}).rank, 0);
}

TEST(PathSegment, NoTextLeavesItsSegment) {
    // Letters, digits and "-._~" pass unchanged; every other byte becomes % plus two upper-case
    // hex digits.
    EXPECT_EQ(path_segment("abcXYZ019-._~"), "abcXYZ019-._~");
    EXPECT_EQ(path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
    // Only a segment that is exactly "." or ".." has its dots encoded; "..." is left as it is.
    EXPECT_EQ(path_segment("."), "%2E");
    EXPECT_EQ(path_segment(".."), "%2E%2E");
    EXPECT_EQ(path_segment("..."), "...");
    // Bytes above 0x7F are encoded one at a time, giving two escapes here.
    EXPECT_EQ(path_segment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace user
