// The library's GraphQL documents against the service's schema as we know it, checked by the
// graphql reference implementation (npm graphql, testing/node).

#include "glisso-hq-api/documents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/node/graphql_check.h"

namespace glisso_hq_api {
namespace {

// Runs the validator once for the whole batch and maps each item's name to its "errors". Exit
// codes 0 and 1 are both accepted; any other code fails with the validator's stderr.
nlohmann::json check(const nlohmann::json& items) {
    const auto run = testing_node::validate_graphql(items);
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.stderr_text;
    nlohmann::json errors = nlohmann::json::object();
    // A name missing from the output reads as null below, which fails both the equality and the
    // non-empty checks.
    for (const auto& r : nlohmann::json::parse(run.stdout_text)) errors[r["name"].get<std::string>()] = r["errors"];
    return errors;
}

TEST(Documents, AreValidAgainstTheServiceSchema) {
    // Skips, with the reason given, when the graphql checker cannot be run here.
    if (const auto missing = testing_node::graphql_check_missing(); !missing.empty()) GTEST_SKIP() << missing;
    // A single player entry with every member of the input type, so that missing-field errors
    // cannot hide a real mismatch.
    const nlohmann::json player = {{"characterId", 2},     {"colorId", 0},         {"damageDone", 55.5},
                                   {"fbUid", "u"},          {"slotType", 0},        {"startingPercent", 0},
                                   {"startingStocks", 4},   {"stocksRemaining", 1}};
    const nlohmann::json report = {{"fbUid", "u"},      {"gameDurationFrames", 3600}, {"gameEndMethod", 2},
                                   {"gameIndex", 1},    {"isoHash", ""},              {"lrasInitiator", -1},
                                   {"matchId", "m"},    {"mode", 1},                  {"playKey", "k"},
                                   {"players", {player}}, {"stageId", 31},           {"tiebreakIndex", 0},
                                   {"winnerIdx", -1}};
    const auto errors = check(nlohmann::json::array({
        {{"name", "reportOnlineGame"}, {"document", documents::REPORT_ONLINE_GAME}, {"variables", {{"report", report}}}},
        {{"name", "reportOnlineMatchStatus"},
         {"document", documents::REPORT_ONLINE_MATCH_STATUS},
         {"variables", {{"report", {{"fbUid", "u"}, {"matchId", "m"}, {"playKey", "k"}, {"status", "s"}}}}}},
        {{"name", "getRankedMatchPersonalResult"},
         {"document", documents::GET_RANKED_MATCH_PERSONAL_RESULT},
         {"variables", {{"request", {{"fbUid", "u"}, {"matchId", "m"}, {"playKey", "k"}}}}}},
        // Controls: the check must see a wrong field and a wrong variable.
        {{"name", "control_field"}, {"document", "query { getRankedMatchPersonalResult { nope } }"}},
        {{"name", "control_variables"},
         {"document", documents::REPORT_ONLINE_MATCH_STATUS},
         {"variables", {{"report", {{"fbUid", "u"}}}}}},
    }));
    // An empty errors array means the document and its variables both match the schema.
    EXPECT_EQ(errors["reportOnlineGame"], nlohmann::json::array());
    EXPECT_EQ(errors["reportOnlineMatchStatus"], nlohmann::json::array());
    EXPECT_EQ(errors["getRankedMatchPersonalResult"], nlohmann::json::array());
    // If the controls pass, the checker would be reporting nothing, so the empty arrays above
    // would prove nothing.
    EXPECT_FALSE(errors["control_field"].empty());
    EXPECT_FALSE(errors["control_variables"].empty());
}

}  // namespace
}  // namespace glisso_hq_api
