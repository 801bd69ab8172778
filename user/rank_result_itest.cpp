// The ranked result of one match against the loopback HTTPS stand-in of the service's GraphQL
// endpoint, with short waits: the retries after failures and after answers without a change, what
// reaches the slot, and the requests the service sees.

#include "user/user_manager.h"

#include <gtest/gtest.h>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"

namespace user {
namespace {

using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;
using test::lines_starting;
using test::seen_requests;

// Builds one route answer as the fake serves it, status plus body text, with the participant
// placed under data.getRankedMatchPersonalResult.participant as in the service's GraphQL reply.
nlohmann::json result(const nlohmann::json& participant) {
    return {{"status", 200},
            {"body", nlohmann::json{{"data", {{"getRankedMatchPersonalResult", {{"participant", participant}}}}}}.dump()}};
}
// A 500 answer: in the cases below each one counts as a failed attempt and adds one "Failed to
// fetch match result" error line.
const nlohmann::json kFailure = {{"status", 500}, {"body", "{}"}};
// No ratingChange key, so the fetch treats this as an answer without a change and asks again until
// its three requests are used up.
const nlohmann::json kNoChange = result({{"ordinal", 1500}, {"ratingUpdateCount", 20}});
// Worked through: ordinal 1000 plus change 100 gives 1100 and count 4 becomes 5. With 5 matches,
// 1100 lies between the bounds 1054.87 and 1188.88, so the tier is 4. Before the match the count
// of 4 gives tier 0, so the tier change is 4. voided true shows as 1 in the slot.
const nlohmann::json kChange = result(
    {{"ordinal", 1000}, {"ratingUpdateCount", 4}, {"ratingChange", 100}, {"dailyRegionalPlacement", 0}, {"voided", true}});

// One scenario. Its index i picks the fake's route "/c<i>/graphql", so the request counts of
// different cases never mix.
struct Case {
    const char* name;
    nlohmann::json answers;  // in turn, the last repeated
    // The exact number of requests the route must see, with no late extra one after the fetch has
    // settled.
    std::size_t requests;
    RankFetchStatus status;
    LadderRank slot;  // what the slot holds afterwards
    // How many "Failed to fetch match result" error lines the case must log, one per failed
    // attempt.
    std::size_t errors;
};

// Kept in one static vector so that SetUpTestSuite and the test walk the same order. In the case
// "no change three times", 1500 with count 20 is stored unchanged: tier 7, since 1500 lies between
// 1435.48 and 1548.07, and tier change 0.
const std::vector<Case>& cases() {
    // Array form: the row is read as ordinal, global placement, regional placement, count and
    // change, then voided. That gives 2198.5, count 11 and global placement 3, so tier 19 both
    // before and after, and change 0. Drop of tier: 1440 with count 30 is tier 7, 1430 is tier 6,
    // so the change is -1. A placement of 65536 does not fit in 16 bits, so that read fails three
    // times.
    static const std::vector<Case> all{
        // Count 4 and a change: count 5, tier from the new ordinal 1100, tier change = the new tier.
        {"change at once", {kChange}, 1, RankFetchStatus::Fetched, LadderRank{1100.0F, 5, 100.0F, 0, 0, 4, 4, 1}, 0},
        {"no change three times: stored as it stands", {kNoChange}, 3, RankFetchStatus::Fetched,
         LadderRank{1500.0F, 20, 0.0F, 0, 0, 7, 0, 0}, 0},
        {"no change, then a change", {kNoChange, kChange}, 2, RankFetchStatus::Fetched,
         LadderRank{1100.0F, 5, 100.0F, 0, 0, 4, 4, 1}, 0},
        {"a failure, then a change", {kFailure, kChange}, 2, RankFetchStatus::Fetched,
         LadderRank{1100.0F, 5, 100.0F, 0, 0, 4, 4, 1}, 1},
        {"three failures", {kFailure}, 3, RankFetchStatus::NotFetched, LadderRank{}, 3},
        {"null participant is a failure", {result(nullptr), kChange}, 2, RankFetchStatus::Fetched,
         LadderRank{1100.0F, 5, 100.0F, 0, 0, 4, 4, 1}, 1},
        {"placement out of range is a failure", {result({{"ordinal", 1}, {"dailyGlobalPlacement", 65536}})}, 3,
         RankFetchStatus::NotFetched, LadderRank{}, 3},
        {"an array form of both records",
         {{{"status", 200},
           {"body", R"({"data":{"getRankedMatchPersonalResult":[[2200,3,null,10,-1.5,false]]}})"}}},
         1, RankFetchStatus::Fetched, LadderRank{2198.5F, 11, -1.5F, 3, 0, 19, 0, 0}, 0},
        {"a drop of tier", {result({{"ordinal", 1440}, {"ratingUpdateCount", 30}, {"ratingChange", -10}})}, 1,
         RankFetchStatus::Fetched, LadderRank{1430.0F, 31, -10.0F, 0, 0, 6, -1, 0}, 0},
    };
    return all;
}

// One fake serves the whole suite. Each test builds its manager on a path prefix, so it reads only
// its own route's answers and request counts.
class RankResultTest : public test::ServiceSuite {
protected:
    static void SetUpTestSuite() {
        nlohmann::json routes = nlohmann::json::object();
        for (std::size_t i = 0; i < cases().size(); ++i) routes["/c" + std::to_string(i) + "/graphql"] = cases()[i].answers;
        // The 300 ms delay keeps the first fetch running while a second request and a logout
        // arrive.
        routes["/slow/graphql"] = {{"status", 200}, {"body", kChange["body"]}, {"delay_ms", 300}};
        start_service(routes);
    }

    UserManager manager(const std::string& prefix) const {
        UserManagerOptions options;
        // Pauses of 10 ms instead of 1 s and 3 s, so three attempts end well inside the bound of
        // eventually().
        options.rank.after_failure = std::chrono::milliseconds(10);
        options.rank.after_no_change = std::chrono::milliseconds(10);
        return UserManager(fake_->client(prefix), dir_.path(), "3.1.0", std::move(options));
    }

    // Counts every request the fake has recorded on this path over the whole suite. This stays per
    // case only because each case has a path of its own.
    static std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : seen_requests(*fake_)) n += r["path"] == path;
        return n;
    }
};

// Checks field by field so that a failure names the field. The floats are compared with
// EXPECT_FLOAT_EQ, which allows a few ULPs.
void expect_slot(const LadderRank& got, const LadderRank& want) {
    EXPECT_FLOAT_EQ(got.rating_ordinal, want.rating_ordinal);
    EXPECT_EQ(got.rating_update_count, want.rating_update_count);
    EXPECT_FLOAT_EQ(got.rating_change, want.rating_change);
    EXPECT_EQ(got.daily_global_placement, want.daily_global_placement);
    EXPECT_EQ(got.daily_regional_placement, want.daily_regional_placement);
    EXPECT_EQ(got.rank, want.rank);
    EXPECT_EQ(got.rank_change, want.rank_change);
    EXPECT_EQ(got.voided, want.voided);
}

TEST_F(RankResultTest, RetriesAndWhatReachesTheSlot) {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.name);
        const std::string prefix = "/c" + std::to_string(i);
        const auto m = manager(prefix);
        const LogWatch log;
        // The fetch targets ladder slot 1. Slot 0 must stay at its default, as checked below.
        m.fetch_match_result("match-" + std::to_string(i), 1);
        // All three conditions must hold at the same poll: request count, error line count and
        // status. An early Fetched status alone does not end the wait.
        ASSERT_TRUE(test::eventually([&] {
            return requests_to(prefix + "/graphql") == c.requests &&
                   lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Failed to fetch match result error=").size() ==
                       c.errors &&
                   m.fetch_status() == c.status;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no further request comes
        EXPECT_EQ(requests_to(prefix + "/graphql"), c.requests);
        expect_slot(m.rank_info(1).rank, c.slot);
        // Only the slot named in the fetch call changes.
        expect_slot(m.rank_info(0).rank, LadderRank{});
        EXPECT_EQ(m.rank_info(0).fetch_status, c.status) << "both slots show the one status";
    }
}

TEST_F(RankResultTest, TheRequestCarriesTheUserAndTheQuery) {
    test::write_text(dir_.path() + "/user.json", test::user_json("rank-uid"));
    const auto m = manager("/c0");
    ASSERT_TRUE(m.attempt_login());  // the user-info route is missing: the file's values stay
    // The slash and quote in the match id test the JSON escaping: the variables must carry it as
    // "m/1\"x".
    m.fetch_match_result("m/1\"x", 0);
    ASSERT_TRUE(test::eventually([&] { return m.fetch_status() == RankFetchStatus::Fetched; }));
    const auto requests = seen_requests(*fake_);
    const nlohmann::json* last = nullptr;
    for (const auto& r : requests)
        if (r["path"] == "/c0/graphql") last = &r;
    ASSERT_NE(last, nullptr);
    // ordered_json keeps the body's key order, so the dump comparison also checks the order fbUid,
    // matchId, playKey.
    const auto body = nlohmann::ordered_json::parse((*last)["body"].get<std::string>());
    EXPECT_EQ(body["variables"].dump(), R"({"request":{"fbUid":"rank-uid","matchId":"m/1\"x","playKey":"pk-secret-0001"}})");
    const std::string query = body["query"];
    for (const char* part : {"query ($request: OnlineMatchRequestInput!)", "getRankedMatchPersonalResult(request: $request)",
                             "participant"})
        EXPECT_NE(query.find(part), std::string::npos) << part;
    // Each search starts where the last field was found, so the fields must appear in the query in
    // this order.
    std::size_t at = 0;
    for (const char* field : {"ordinal", "dailyGlobalPlacement", "dailyRegionalPlacement", "ratingUpdateCount",
                              "ratingChange", "voided"}) {
        const auto found = query.find(field, at);
        ASSERT_NE(found, std::string::npos) << field << " in its place";
        at = found;
    }
    expect_slot(m.rank_info(0).rank, LadderRank{1100.0F, 5, 100.0F, 0, 0, 4, 4, 1});
}

TEST_F(RankResultTest, ARequestWhileOneRunsIsDroppedAndLogoutHidesTheResult) {
    const auto m = manager("/slow");
    // This fetch into slot 0 holds the delayed answer for 300 ms.
    m.fetch_match_result("first", 0);
    ASSERT_TRUE(test::eventually([&] { return m.fetch_status() == RankFetchStatus::Fetching; }));
    // Dropped while the first fetch still runs, so the fake sees just one request.
    m.fetch_match_result("second", 1);
    m.logout();  // both slots replaced while the answer is on its way
    ASSERT_TRUE(test::eventually([&] { return m.fetch_status() == RankFetchStatus::Fetched; }));
    EXPECT_EQ(requests_to("/slow/graphql"), 1U);
    // The running fetch writes into the slot it was handed. The manager's slots, replaced by
    // logout, stay at their defaults.
    expect_slot(m.rank_info(0).rank, LadderRank{});
    expect_slot(m.rank_info(1).rank, LadderRank{});

    // Once the last fetch has ended, a new one starts.
    ASSERT_TRUE(test::eventually([&] {
        // Asks again on each poll until the first fetch has ended and a second request reaches the
        // fake. The guard stops any further asks once two requests are seen.
        if (requests_to("/slow/graphql") < 2U) m.fetch_match_result("third", 1);
        return requests_to("/slow/graphql") == 2U;
    }));
    // Tier 4 comes from kChange, now reaching slot 1 of the manager after logout.
    ASSERT_TRUE(test::eventually([&] { return m.rank_info(1).rank.rank == 4; }));
}

}  // namespace
}  // namespace user
