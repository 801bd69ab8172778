// The user manager against the loopback HTTPS stand-in of the service: logging in from user.json
// files, the merge of the service's answer, logout, and what reaches the log.

#include "user/user_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"

namespace user {
namespace {

using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;
using test::lines_starting;
using test::user_json;
using test::user_route;
using test::write_text;

// Sixteen service messages are stored as sent (svc-ok expects no default list), while the three of
// svc-3msgs leave the default list stored.
const nlohmann::json kSixteen = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7",
                                 "m8", "m9", "m10", "m11", "m12", "m13", "m14", "m15"};

// A complete user-info body for uid; each key of extra replaces or adds a top-level field, as
// svc-3msgs does for chatMessages and svc-nul does for displayName.
nlohmann::json answer(const std::string& uid, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a = {{"uid", uid},
                        {"displayName", "Svc Name"},
                        {"connectCode", "SVC#7"},
                        {"latestVersion", "3.4.0"},
                        {"chatMessages", kSixteen},
                        {"rank", {{"ratingOrdinal", 2200}, {"ratingUpdateCount", 10}, {"dailyGlobalPlacement", 3}}}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

// A route reply: HTTP status 200 and the body as JSON text.
nlohmann::json ok(const nlohmann::json& body) { return {{"status", 200}, {"body", body.dump()}}; }

class UserManagerTest : public test::ServiceSuite {
protected:
    static void SetUpTestSuite() {
        // Routes are keyed by the encoded uid the manager requests: svc-500 fails with a status,
        // svc-bad lacks fields, svc-deep and svc-nul hold bodies the reader refuses, svc-slow
        // answers after 400 ms, and the last five check path_segment.
        nlohmann::json routes = {
            {user_route("svc-ok"),
             ok(answer("svc-ok", {{"ranks",
                                   {{"doubles", {{"rp", 2300}, {"gamesPlayed", 50}, {"placement", 5}, {"tier", "20XX"}}},
                                    {"singles", {{"ratingOrdinal", 1500}, {"ratingUpdateCount", 20}, {"placement", 9}, {"tier", "Gold"}}}}}}))},
            {user_route("svc-3msgs"), ok(answer("svc-3msgs", {{"chatMessages", {"a", "b", "c"}}}))},
            {user_route("svc-500"), {{"status", 500}, {"body", "{}"}}},
            {user_route("svc-bad"), {{"status", 200}, {"body", R"({"uid":"svc-bad"})"}}},
            {user_route("svc-deep"),
             {{"status", 200},
              {"body", answer("svc-deep").dump().insert(1, "\"x\":" + std::string(200, '[') + std::string(200, ']') + ",")}}},
            {user_route("svc-nul"), ok(answer("svc-nul", {{"displayName", std::string("Svc\0Name", 8)}}))},
            {user_route("svc-slow"), {{"status", 200}, {"body", answer("svc-slow").dump()}, {"delay_ms", 400}}},
            {user_route("a%2Fb%3Fc"), ok(answer("a/b?c"))},
            {user_route("%2E%2E"), ok(answer(".."))},
            {user_route("%2E"), ok(answer("."))},
            {user_route("50%25"), ok(answer("50%"))},
            {user_route(""), ok(answer(""))},
        };
        start_service(routes);
    }

    // Every manager shares the suite's service and folder, so each test writes the user file it
    // needs first.
    UserManager manager(UserManagerOptions options = {}) const {
        return UserManager(fake_->client(), dir_.path(), "3.1.0", std::move(options));
    }
    [[nodiscard]] std::string user_file() const { return dir_.path() + "/user.json"; }
};

TEST_F(UserManagerTest, NoUserFileIsSilentlySignedOut) {
    const auto m = manager();  // logs the missing code lists
    const LogWatch log;
    EXPECT_FALSE(m.attempt_login());
    EXPECT_FALSE(m.is_logged_in());
    EXPECT_EQ(m.get([](const UserInfo& i) { return i; }), UserInfo{});
    EXPECT_EQ(m.fetch_status(), RankFetchStatus::NotFetched);
    // A missing file logs no ERROR and never reaches the fetch, so there is no Fetching line
    // either.
    EXPECT_TRUE(lines_starting(log, "ERROR").empty());
    EXPECT_TRUE(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Fetching").empty());
}

TEST_F(UserManagerTest, ServiceAnswersAreMergedOverTheFile) {
    struct Case {
        std::string uid;
        std::string display_name;     // stored after the login
        bool default_messages;        // the 16 built-in messages are stored
        RankFetchStatus status;
        LadderRank main;              // slot 0 (only the fields checked below)
        LadderRank singles;           // slot 1
        std::string error;            // the ERROR line's start, or empty
    };
    // svc-ok fills slot 0 from its doubles and slot 1 from its singles; svc-3msgs has no ranks, so
    // slot 0 comes from the top-level rank and slot 1 stays empty; the four failures keep the
    // file's name, empty slots and NotFetched, with one ERROR line each.
    const Case cases[] = {
        {"svc-ok", "Svc Name", false, RankFetchStatus::Fetched,
         LadderRank{2300.0F, 50, 0, 0, 5, 19, 0, 0}, LadderRank{1500.0F, 20, 0, 0, 0, 7, 0, 0}, ""},
        {"svc-3msgs", "Svc Name", true, RankFetchStatus::Fetched,
         LadderRank{2200.0F, 10, 0, 3, 0, 19, 0, 0}, LadderRank{}, ""},
        {"svc-500", "File Name", true, RankFetchStatus::NotFetched, LadderRank{}, LadderRank{},
         "ERROR[GLISSO_EXT_ONLINE]: message=Failed to fetch user info from server error=Client(Status { code: 500"},
        {"svc-bad", "File Name", true, RankFetchStatus::NotFetched, LadderRank{}, LadderRank{},
         "ERROR[GLISSO_EXT_ONLINE]: message=Failed to fetch user info from server error=IO(\"Failed to read JSON: missing field `display_name`\")"},
        {"svc-deep", "File Name", true, RankFetchStatus::NotFetched, LadderRank{}, LadderRank{},
         "ERROR[GLISSO_EXT_ONLINE]: message=Failed to fetch user info from server error=IO(\"Failed to read JSON: recursion limit exceeded"},
        {"svc-nul", "File Name", true, RankFetchStatus::NotFetched, LadderRank{}, LadderRank{},
         "ERROR[GLISSO_EXT_ONLINE]: message=Failed to fetch user info from server error=IO(\"Failed to read JSON: invalid value: a string holding a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        write_text(user_file(), user_json(c.uid));
        const auto m = manager();
        const LogWatch log;
        // True for every case, failed fetches included, since the file was read.
        ASSERT_TRUE(m.attempt_login());
        const UserInfo info = m.get([](const UserInfo& i) { return i; });
        EXPECT_EQ(info.uid, c.uid);
        EXPECT_EQ(info.play_key, "pk-secret-0001") << "the answer has no play key: the file's stays";
        EXPECT_EQ(info.display_name, c.display_name);
        ASSERT_TRUE(info.chat_messages);
        EXPECT_EQ(*info.chat_messages == default_chat_message_list(), c.default_messages);
        EXPECT_EQ(m.fetch_status(), c.status);
        // Only these five fields are compared; the rest of each LadderRank in the table is
        // ignored.
        for (std::size_t slot : {0U, 1U}) {
            const LadderRank want = slot == 0 ? c.main : c.singles;
            const LadderRank got = m.rank_info(slot).rank;
            EXPECT_EQ(got.rating_ordinal, want.rating_ordinal) << slot;
            EXPECT_EQ(got.rating_update_count, want.rating_update_count) << slot;
            EXPECT_EQ(got.daily_global_placement, want.daily_global_placement) << slot;
            EXPECT_EQ(got.daily_regional_placement, want.daily_regional_placement) << slot;
            EXPECT_EQ(got.rank, want.rank) << slot;
        }
        const auto errors = lines_starting(log, "ERROR");
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1U);
            EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
        }
        // The fetch is attempted exactly once per login, whatever its outcome.
        EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Fetching user info").size(), 1U);
        // The play key never reaches the log, whatever failed.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("pk-secret"), std::string::npos) << line;
    }
}

TEST_F(UserManagerTest, UidReachesTheServiceAsOneEncodedSegment) {
    // Each uid needs its encoding to hit the one route that answers; an empty uid still fetches,
    // but an empty stored uid counts as signed out.
    for (const std::string uid : {"a/b?c", "..", ".", "50%", ""}) {
        SCOPED_TRACE(uid);
        write_text(user_file(), user_json(uid));
        const auto m = manager();
        ASSERT_TRUE(m.attempt_login());
        EXPECT_EQ(m.fetch_status(), RankFetchStatus::Fetched) << "the route of the encoded uid answered";
        EXPECT_EQ(m.is_logged_in(), !uid.empty()) << "an empty uid is read but is nobody";
    }
    const auto paths = test::paths_seen(*fake_);
    // The empty encoded uid checks for the route with an empty segment.
    for (const std::string encoded : {"a%2Fb%3Fc", "%2E%2E", "%2E", "50%25", ""})
        EXPECT_NE(std::find(paths.begin(), paths.end(), user_route(encoded)), paths.end()) << encoded;
}

TEST_F(UserManagerTest, BrokenUserFilesLogWithoutTheirContentAndChangeNothing) {
    // A good login first, so the broken files below can be seen to leave it unchanged.
    write_text(user_file(), user_json("svc-ok"));
    const auto m = manager();
    ASSERT_TRUE(m.attempt_login());
    const UserInfo before = m.get([](const UserInfo& i) { return i; });

    struct Case {
        std::string text;
        std::string error;
    };
    // A missing field, a duplicate key, a truncated object and a 200-deep array: each yields one
    // ERROR naming the cause but none of the file's text.
    for (const Case& c : {Case{R"({"uid":"x","playKey":"pk-secret-0002"})", "Unable to parse user.json error=\"missing field `display_name`\""},
                          Case{R"({"uid":"x","playKey":"pk-secret-0002","playKey":"pk-secret-0003"})",
                               "Unable to parse user.json error=\"duplicate field `play_key`"},
                          Case{"{\"uid\": \"x\", \"playKey\": \"pk-secret-0002\"", "Unable to parse user.json error=\"EOF while parsing an object"},
                          Case{std::string(200, '[') + std::string(200, ']'), "Unable to parse user.json error=\"recursion limit exceeded"}}) {
        const LogWatch log;
        write_text(user_file(), c.text);
        EXPECT_FALSE(m.attempt_login());
        // Each broken file gets a fresh log watch, so exactly one ERROR is expected per text.
        const auto errors = lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=");
        ASSERT_EQ(errors.size(), 1U) << c.text;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find("pk-secret"), std::string::npos) << errors[0];
    }
    // A directory where the file should be fails the read rather than the parse, which gives a
    // separate ERROR message.
    std::filesystem::remove(user_file());
    std::filesystem::create_directory(user_file());
    const LogWatch log;
    EXPECT_FALSE(m.attempt_login());
    ASSERT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to read user.json error=").size(), 1U);
    EXPECT_EQ(m.get([](const UserInfo& i) { return i; }), before) << "a failed attempt keeps the stored user";
}

TEST_F(UserManagerTest, LogoutForgetsEverythingAndDeletesTheFile) {
    write_text(user_file(), user_json("svc-ok"));
    const auto m = manager();
    const UserManager clone = m;  // clones share one user
    ASSERT_TRUE(m.attempt_login());
    // Kept so the test can check that logout replaces the slots instead of clearing them.
    const LadderSlot old_slot = m.ladder_slots()[0];
    ASSERT_TRUE(clone.is_logged_in());

    const LogWatch log;
    // The logout goes through the copy and is seen through the original, since both share one
    // core.
    clone.logout();
    EXPECT_FALSE(m.is_logged_in());
    EXPECT_EQ(m.get([](const UserInfo& i) { return i; }), UserInfo{});
    // The fresh slots read as empty: rank 0 in slot 0, no updates in slot 1.
    EXPECT_EQ(m.rank_info(0).rank.rank, 0);
    EXPECT_EQ(m.rank_info(1).rank.rating_update_count, 0U);
    EXPECT_EQ(m.fetch_status(), RankFetchStatus::NotFetched);
    EXPECT_FALSE(std::filesystem::exists(user_file()));
    EXPECT_EQ(old_slot->lock()->rank, 19) << "a holder of the old slot keeps its copy";
    EXPECT_TRUE(lines_starting(log, "ERROR").empty());

    // The file is already gone, so this logout reports the removal failure as an ERROR naming the
    // OS error.
    clone.logout();
    const auto errors = lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Failed to remove user.json on logout error=");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("(os error 2)"), std::string::npos) << errors[0];
}

TEST_F(UserManagerTest, LogoutDuringTheFetchIsNotUndoneByTheAnswer) {
    write_text(user_file(), user_json("svc-slow"));
    const auto m = manager();
    // svc-slow's 400 ms delay keeps the fetch running long enough for the logout below.
    std::thread login([&] { EXPECT_TRUE(m.attempt_login()); });
    // Fetching is set only after the file's user was stored, so the logout lands during the fetch.
    ASSERT_TRUE(test::eventually([&] { return m.fetch_status() == RankFetchStatus::Fetching; }));
    m.logout();
    // The answer comes back after the logout and carries the old generation, so merge_answer drops
    // it.
    login.join();
    EXPECT_FALSE(m.is_logged_in()) << "the answer of a login from before the logout is dropped";
    EXPECT_EQ(m.rank_info(0).rank.rank, 0);
    // NotFetched both from the logout's reset and from the dropped merge.
    EXPECT_EQ(m.fetch_status(), RankFetchStatus::NotFetched);
}

// A logout that lands after attempt_login read the file but before it stored it: the file read is
// the one the logout deleted, so storing it would sign the player back in.
TEST_F(UserManagerTest, LogoutBetweenReadingAndStoringTheFileWins) {
    write_text(user_file(), user_json("svc-ok"));
    // An optional so the hook, built before the manager, can reach it once emplaced.
    std::optional<UserManager> m;
    UserManagerOptions options;
    options.after_user_file_read = [&] { m->logout(); };
    m.emplace(manager(std::move(options)));
    // False: the generation changed between reading and storing, so nothing was stored and no
    // fetch was made.
    EXPECT_FALSE(m->attempt_login());
    EXPECT_FALSE(m->is_logged_in());
    EXPECT_EQ(m->get([](const UserInfo& i) { return i; }), UserInfo{});
    EXPECT_EQ(m->fetch_status(), RankFetchStatus::NotFetched);
    EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST_F(UserManagerTest, OverwriteLatestVersionRefusesANulByte) {
    // svc-500 still logs in from the file, giving a stored version to overwrite.
    write_text(user_file(), user_json("svc-500"));
    const auto m = manager();
    ASSERT_TRUE(m.attempt_login());
    m.overwrite_latest_version("4.0.0");
    EXPECT_EQ(m.get([](const UserInfo& i) { return i.latest_version; }), "4.0.0");
    const LogWatch log;
    // Built with an explicit length of 8 so the NUL and what follows it are kept.
    m.overwrite_latest_version(std::string("4.1\0evil", 8));
    EXPECT_EQ(m.get([](const UserInfo& i) { return i.latest_version; }), "4.0.0");
    EXPECT_EQ(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=Refusing a latest version text that holds a NUL byte").size(), 1U);
}

TEST_F(UserManagerTest, UpdateAppOpensTheDownloadPage) {
    std::vector<std::string> opened;
    UserManagerOptions options;
    options.web_root = "https://web.glisso.test";
    // Records each address and fails the second call, so the first update_app succeeds and the
    // second logs the error.
    options.open_browser = [&](const std::string& address) -> common::Result<void> {
        opened.push_back(address);
        if (opened.size() == 2) return std::unexpected(common::Error("no browser"));
        return {};
    };
    const auto m = manager(std::move(options));
    EXPECT_TRUE(m.update_app());
    const LogWatch log;
    EXPECT_FALSE(m.update_app());
    // Both calls built the same address from the web root.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://web.glisso.test/downloads?update=true",
                                                "https://web.glisso.test/downloads?update=true"}));
    EXPECT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Failed to open update URL error=\"no browser\"").size(), 1U);
}

}  // namespace
}  // namespace user
