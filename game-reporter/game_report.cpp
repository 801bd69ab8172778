/*
 * Builds the shared replay buffer and writes player and game reports as JSON objects for the
 * service. serialize_game_report nests one serialize_player_report object per player and takes the
 * image digest as an argument, because the report does not hold it.
 */
#include "game-reporter/game_report.h"

#include <cmath>

namespace game_reporter {

// Each call makes a new, empty buffer with its own lock, shared by everyone who holds the pointer.
ReplayBuffer make_replay_buffer() { return std::make_shared<common::PoisonMutex<ReplayBytes>>(); }

// nlohmann::json keeps object members in ascending byte order of their keys, which is the order
// the service gets them in.
nlohmann::json serialize_player_report(const PlayerReport& player) {
    nlohmann::json out = nlohmann::json::object();
    out["characterId"] = player.character_id;
    out["colorId"] = player.color_id;
    // NaN and both infinities are written as JSON null, since JSON has no number for them.
    out["damageDone"] = std::isfinite(player.damage_done) ? nlohmann::json(player.damage_done) : nlohmann::json();
    out["fbUid"] = player.uid;
    out["slotType"] = player.slot_type;
    out["startingPercent"] = player.starting_percent;
    out["startingStocks"] = player.starting_stocks;
    out["stocksRemaining"] = player.stocks_remaining;
    return out;
}

nlohmann::json serialize_game_report(const GameReport& report, const std::string& iso_hash) {
    nlohmann::json players = nlohmann::json::array();
    // Players are written in the order they were added.
    for (const auto& player : report.players) players.push_back(serialize_player_report(player));
    nlohmann::json out = nlohmann::json::object();
    out["fbUid"] = report.uid;
    out["gameDurationFrames"] = report.duration_frames;
    out["gameEndMethod"] = report.game_end_method;
    out["gameIndex"] = report.game_index;
    out["isoHash"] = iso_hash;
    out["lrasInitiator"] = report.lras_initiator;
    out["matchId"] = report.match_id;
    out["mode"] = report.mode;
    out["playKey"] = report.play_key;
    out["players"] = std::move(players);
    out["stageId"] = report.stage_id;
    out["tiebreakIndex"] = report.tiebreak_index;
    out["winnerIdx"] = report.winner_index;
    return out;
}

}  // namespace game_reporter
