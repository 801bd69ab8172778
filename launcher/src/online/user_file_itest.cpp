// The user file is shared with the emulator's extension library: files written by the launcher's
// sign-in are read here with the library's own reader, and every answer the sign-in refuses is
// one that reader would refuse too.

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/testing/files.h"
#include "common/write_atomic.h"
#include "launcher/src/online/login.h"
#include "user/user_info.h"

namespace launcher::online {
namespace {

using nlohmann::ordered_json;

// Each test gets a fresh temporary folder as dir_, where the user file is written.
class UserFile : public common::testing::TempDir {};

// An answer that user_file_of refuses must also be refused by the library's reader given the
// pretty document. An accepted one is written, read back through the library and compared field by
// field.
TEST_F(UserFile, WhatTheSignInWritesTheLibraryReads) {
    const auto path = dir_ / "user.json";
    // Sixteen chat messages, used by the case that spells the play key and version in snake_case.
    const std::string sixteen = R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"])";
    struct Case {
        const char* name;
        std::string answer;
        std::string refusal;  // empty: written and read; "*": refused, whatever the reader's words
    };
    // Both spellings of the play key and version are accepted, and unknown members and null chat
    // messages are tolerated. Missing required fields and a field given in both spellings are
    // refused with exact texts, and non-list chat messages are refused with any wording.
    const Case cases[] = {
        {"plain", R"({"uid":"u1","displayName":"Player","connectCode":"PLYR#1","playKey":"pk","latestVersion":"1.0.0"})", ""},
        {"escapes and UTF-8",
         R"({"uid":"u\"1","displayName":"Pl\"ay\\er\n\u0001","connectCode":"日本#2","playKey":"p/k","latestVersion":"1"})", ""},
        {"snake_case play key and version, chat messages",
         R"({"uid":"u1","displayName":"P","connectCode":"C","play_key":"pk","latest_version":"2","chatMessages":)" + sixteen +
             "}",
         ""},
        {"null chat messages and members the library does not know",
         R"({"zz":{"b":[1,2.5,{}]},"uid":"u1","displayName":"P","connectCode":"C","playKey":"pk","latestVersion":"3",)"
         R"("chatMessages":null,"rank":{"x":1}})",
         ""},
        {"no play key", R"({"uid":"u1","displayName":"P","connectCode":"C","latestVersion":"1"})", "missing field `play_key`"},
        {"no latest version", R"({"uid":"u1","displayName":"P","connectCode":"C","playKey":"pk"})",
         "missing field `latest_version`"},
        {"a name in both spellings",
         R"({"uid":"u1","displayName":"P","display_name":"Q","connectCode":"C","playKey":"pk","latestVersion":"1"})",
         "duplicate field `display_name`"},
        {"a play key in both spellings",
         R"({"uid":"u1","displayName":"P","connectCode":"C","playKey":"pk","play_key":"pk","latestVersion":"1"})",
         "duplicate field `play_key`"},
        {"chat messages of another type",
         R"({"uid":"u1","displayName":"P","connectCode":"C","playKey":"pk","latestVersion":"1","chatMessages":"hi"})", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ordered_json::parse(c.answer);
        const auto file = user_file_of(answer);
        if (!file) {
            EXPECT_FALSE(c.refusal.empty()) << file.error();
            // A "*" case only requires a refusal; any other non-empty refusal must match word for
            // word.
            if (!c.refusal.empty() && c.refusal != "*") EXPECT_EQ(file.error(), c.refusal);
            // The library refuses the same document.
            EXPECT_FALSE(user::read_user_info(pretty_user_document(answer)));
            continue;
        }
        EXPECT_TRUE(c.refusal.empty()) << "written although it should be refused: " << c.refusal;
        // Writes the file atomically with the credential file mode before the library reads it
        // back.
        ASSERT_TRUE(common::write_atomic(path, file->text, common::FileMode::Credential));
        // The library's way: a bounded read of the file, then its reader.
        const auto bytes = common::read_small_file(path);
        ASSERT_TRUE(bytes) << bytes.error().text();
        const auto info = user::read_user_info(*bytes);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->uid, file->profile.uid);
        EXPECT_EQ(info->display_name, file->profile.display_name);
        EXPECT_EQ(info->connect_code, file->profile.connect_code);
        // The play key is compared against the answer itself, in whichever spelling the answer
        // used.
        const auto& source = answer.contains("playKey") ? answer["playKey"] : answer["play_key"];
        EXPECT_EQ(info->play_key, source.get<std::string>());
    }
}

}  // namespace
}  // namespace launcher::online
