// How a game report is written for the service: members in ascending key order, the players in the
// order they were added, signed numbers as they are, a damage that is not finite as null.

#include "game-reporter/game_report.h"

#include <gtest/gtest.h>

#include <limits>

namespace game_reporter {
namespace {

// Builds a player whose fields are fixed apart from uid and damage, with negative starting stocks
// and percent to show that signed values are written unchanged.
PlayerReport player(std::string uid, double damage) {
    return PlayerReport{.uid = std::move(uid),
                        .slot_type = 1,
                        .damage_done = damage,
                        .stocks_remaining = 2,
                        .character_id = 20,
                        .color_id = 3,
                        .starting_stocks = -4,
                        .starting_percent = -1};
}

TEST(GameReport, IsWrittenWithSortedKeysAndExactNumbers) {
    // The values sit at the edges of their types: duration is the largest uint32 (4294967295) and
    // stage is the smallest int32, spelled -2147483647 - 1 because 2147483648 does not fit in int.
    GameReport report{.uid = "uid-1",
                      .mode = 0,
                      .players = {player("A", 55.5), player("B", 10.0)},
                      .match_id = "match-1",
                      .play_key = "key-1",
                      .duration_frames = 4294967295U,
                      .game_index = 2,
                      .tiebreak_index = 1,
                      .winner_index = -1,
                      .game_end_method = 7,
                      .lras_initiator = -1,
                      .stage_id = -2147483647 - 1};
    // attempts is set to 3 only to show that it does not appear in the output.
    report.attempts = 3;
    // dump() with no indent gives compact text, so the whole object is compared in one string,
    // keys in byte order and players in insertion order.
    EXPECT_EQ(serialize_game_report(report, "0123456789abcdef0123456789abcdef").dump(),
              R"({"fbUid":"uid-1","gameDurationFrames":4294967295,"gameEndMethod":7,"gameIndex":2,)"
              R"("isoHash":"0123456789abcdef0123456789abcdef","lrasInitiator":-1,"matchId":"match-1","mode":0,)"
              R"("playKey":"key-1","players":[)"
              R"({"characterId":20,"colorId":3,"damageDone":55.5,"fbUid":"A","slotType":1,"startingPercent":-1,)"
              R"("startingStocks":-4,"stocksRemaining":2},)"
              R"({"characterId":20,"colorId":3,"damageDone":10.0,"fbUid":"B","slotType":1,"startingPercent":-1,)"
              R"("startingStocks":-4,"stocksRemaining":2}],)"
              R"("stageId":-2147483648,"tiebreakIndex":1,"winnerIdx":-1})");
}

TEST(GameReport, WithoutPlayersAndWithoutDigest) {
    // The edge values 255, 127 and -128 must be written as numbers, not as characters, although
    // they are stored in 8-bit types.
    const GameReport report{.uid = "u", .mode = 255, .winner_index = 127, .lras_initiator = -128};
    // An empty digest is still written, as "".
    const auto json = serialize_game_report(report, "");
    EXPECT_EQ(json["players"], nlohmann::json::array());
    EXPECT_EQ(json["isoHash"], "");
    EXPECT_EQ(json["mode"].dump(), "255");
    EXPECT_EQ(json["winnerIdx"].dump(), "127");
    EXPECT_EQ(json["lrasInitiator"].dump(), "-128");
    EXPECT_FALSE(json.contains("attempts"));
    EXPECT_FALSE(json.contains("replay"));
}

// dump() writes the shortest text that reads back as the same double: whole values keep ".0", and
// denorm_min prints as "5e-324".
TEST(PlayerReport, DamageThatIsNotFiniteIsNull) {
    const struct {
        double damage;
        const char* written;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialize_player_report(player("p", c.damage))["damageDone"].dump(), c.written) << c.written;
}

}  // namespace
}  // namespace game_reporter
