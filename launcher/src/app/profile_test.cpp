/*
 * Tests the profile reader against a table of JSON inputs, each expecting either a profile or an
 * exact error text. It also checks that serializing appends compact JSON that reads back to the
 * same dump, and checks the data-folder path joins and is_regular_file.
 */
#include "launcher/src/app/profile.h"

#include <gtest/gtest.h>

#include "launcher/src/app/paths.h"

namespace launcher {
namespace {

TEST(ReadProfile, ObjectAndArrayFormsWithTheReadersErrorTexts) {
    const Profile u1{"u1", "A", "B"};
    // A case with profile set expects success; otherwise it expects exactly the error text, which
    // stays empty when a profile is expected.
    const struct {
        const char* name;
        std::string_view bytes;
        std::optional<Profile> profile;
        std::string_view error;
    } cases[] = {
        {"full user file",
         R"({"uid":"u1","playKey":"secret","displayName":"A","connectCode":"B","latestVersion":"3.4.1","chatMessages":["gg",null,{"x":1}],"n":1.5})",
         u1, ""},
        {"unknown keys holding a repeated key and a number no double holds",
         R"({"uid":"u1","displayName":"A","connectCode":"B","extra":{"k":1,"k":2},"n":1e400})", u1, ""},
        {"fields in another order", R"({"connectCode":"B","uid":"u1","displayName":"A"})", u1, ""},
        {"array of three", R"(["u1","A","B"])", u1, ""},
        {"escapes decoded", R"({"uid":"\u0075\"","displayName":"\n","connectCode":"\u65e5"})",
         Profile{"u\"", "\n", "\xE6\x97\xA5"}, ""},
        {"snake case is not accepted", R"({"uid":"u1","display_name":"A","connectCode":"B"})", std::nullopt,
         "missing field `displayName`"},
        {"uid twice", R"({"uid":"u1","displayName":"A","uid":"u2","connectCode":"B"})", std::nullopt,
         "duplicate field `uid`"},
        {"a known field holding a number no double holds", R"({"uid":1e400,"displayName":"A","connectCode":"B"})",
         std::nullopt, "invalid type: number out of range, expected a string"},
        {"array of two", R"(["u1","A"])", std::nullopt, "invalid length 2, expected struct Profile with 3 elements"},
        {"array of four", R"(["u1","A","B","C"])", std::nullopt, "trailing characters"},
        {"number for a text", R"({"uid":5,"displayName":"A","connectCode":"B"})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {"null for a text", R"({"uid":"u1","displayName":null,"connectCode":"B"})", std::nullopt,
         "invalid type: null, expected a string"},
        {"array element not a text", R"(["u1",true,"B"])", std::nullopt, "invalid type: boolean `true`, expected a string"},
        {"bare string", R"("u1")", std::nullopt, "invalid type: string \"u1\", expected struct Profile"},
        {"null", "null", std::nullopt, "invalid type: null, expected struct Profile"},
        {"trailing text", R"(["u1","A","B"] x)", std::nullopt, "trailing characters at line 1 column 16"},
        {"empty file", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_profile(c.bytes);
        if (c.profile) {
            // Streaming the error text makes a failing case show why it was refused.
            ASSERT_TRUE(read) << read.error().text();
            // Profile's defaulted == compares all three strings.
            EXPECT_EQ(*read, *c.profile);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), c.error);
        }
    }
}

TEST(SerializeProfile, CompactInFieldOrderWithJsonEscapes) {
    std::string out = "prefix:";
    serialize_profile({"u1", "Ma\"rth\n\\ \xE3\x83\x9E\xE3\x83\xAB\xE3\x82\xB9", std::string("C#1\x01", 4)}, out);
    EXPECT_EQ(out, "prefix:{\"uid\":\"u1\",\"displayName\":\"Ma\\\"rth\\n\\\\ \xE3\x83\x9E\xE3\x83\xAB\xE3\x82\xB9\","
                   "\"connectCode\":\"C#1\\u0001\"}");
    // substr(7) drops the seven characters of "prefix:" so only the appended JSON is read back.
    auto again = read_profile(out.substr(7));
    ASSERT_TRUE(again);
    // Comparing dumps checks that reading and then writing again give the same text.
    EXPECT_EQ(profile_json(*again).dump(), out.substr(7));
}

TEST(Paths, JoinsBelowTheDataFolder) {
    // Each row gives an app folder and the three paths expected below it; the second row's
    // trailing slash must not change the results.
    const struct {
        std::filesystem::path app_dir;
        std::filesystem::path exe, python, user;
    } cases[] = {
        {"/d/tandro-hq", "/d/tandro-hq/dolphin/Glisso_Dolphin.exe", "/d/tandro-hq/pelko/python/python.exe",
         "/d/tandro-hq/dolphin/User/Glisso/user.json"},
        {"/d/tandro-hq/", "/d/tandro-hq/dolphin/Glisso_Dolphin.exe", "/d/tandro-hq/pelko/python/python.exe",
         "/d/tandro-hq/dolphin/User/Glisso/user.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dolphin_exe_path(c.app_dir), c.exe);
        EXPECT_EQ(pelko_python_path(c.app_dir), c.python);
        EXPECT_EQ(user_json_path(c.app_dir), c.user);
    }
    // A missing path gives false, not an error.
    EXPECT_FALSE(is_regular_file("/no/such/file"));
    // /tmp is a folder, so it exists yet is not a regular file.
    EXPECT_FALSE(is_regular_file("/tmp"));
    EXPECT_TRUE(is_regular_file("/proc/self/exe"));  // a link to a regular file counts
}

}  // namespace
}  // namespace launcher
