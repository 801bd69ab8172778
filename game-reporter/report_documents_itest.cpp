// The mutations' variables as the reporter writes them, checked against the service's schema as
// we know it by the graphql reference implementation (npm graphql, testing/node).

#include <gtest/gtest.h>

#include <limits>

#include "game-reporter/game_report.h"
#include "glisso-hq-api/documents.h"
#include "testing/node/graphql_check.h"

namespace game_reporter {
namespace {

TEST(ReportDocuments, WrittenReportsAreValidVariables) {
    // Skips the test, giving the reason, when the node checker is not available.
    if (const auto missing = testing_node::graphql_check_missing(); !missing.empty()) GTEST_SKIP() << missing;
    // Negative indices, a negative stage id and the NaN damage below are values whose serialized
    // form must still pass as valid variables.
    GameReport full{.uid = "u", .mode = 0, .match_id = "m", .play_key = "k", .winner_index = -1, .lras_initiator = -1,
                    .stage_id = -3};
    full.players.push_back(PlayerReport{.uid = "a", .damage_done = 55.5, .starting_stocks = -1});
    full.players.push_back(PlayerReport{.uid = "b", .damage_done = std::numeric_limits<double>::quiet_NaN()});
    const GameReport empty{.uid = "u"};
    // Each case pairs a name with the reportOnlineGame document and the variables {"report": ...}
    // in the shape they are sent.
    const auto item = [](const char* name, const nlohmann::json& report) {
        return nlohmann::json{{"name", name},
                              {"document", glisso_hq_api::documents::REPORT_ONLINE_GAME},
                              {"variables", {{"report", report}}}};
    };
    const nlohmann::json items = nlohmann::json::array({
        item("full", serialize_game_report(full, "0123456789abcdef0123456789abcdef")),
        item("no_players", serialize_game_report(empty, "")),
        // The check must see a report without a required member.
        item("control", [&] {
            // Dropping matchId must produce errors; without this, empty error lists for the other
            // cases would prove nothing.
            auto r = serialize_game_report(empty, "");
            r.erase("matchId");
            return r;
        }()),
    });
    const auto run = testing_node::validate_graphql(items);
    // Only exit codes 0 and 1 count as a finished run, and the per-case results are read from
    // stdout in either case.
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.stderr_text;
    nlohmann::json errors = nlohmann::json::object();
    // Results are keyed by case name, so their order in the output does not matter.
    for (const auto& r : nlohmann::json::parse(run.stdout_text)) errors[r["name"].get<std::string>()] = r["errors"];
    EXPECT_EQ(errors["full"], nlohmann::json::array());
    EXPECT_EQ(errors["no_players"], nlohmann::json::array());
    EXPECT_FALSE(errors["control"].empty());
}

}  // namespace
}  // namespace game_reporter
