#pragma once
// End-of-game records as the emulator describes them, and how they are written for the service.
//
// The emulator builds one `GameReport` with a `PlayerReport` per player through the exports, then
// hands it to the device, which queues it on the game reporter. A report carries the replay buffer
// that was current when it was logged: a byte list shared, behind its own lock, by the reporter and
// every report logged while it was current.
//
// Threads: a report under construction belongs to the emulator's calling thread; once logged it
// belongs to the reporter's queue thread. Only the replay buffer is shared, under its lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.h"

namespace game_reporter {

using ReplayBytes = std::vector<std::uint8_t>;
using ReplayBuffer = std::shared_ptr<common::PoisonMutex<ReplayBytes>>;

[[nodiscard]] ReplayBuffer make_replay_buffer();

struct PlayerReport {
    std::string uid;
    std::uint8_t slot_type = 0;
    double damage_done = 0.0;
    std::uint8_t stocks_remaining = 0;
    std::uint8_t character_id = 0;
    std::uint8_t color_id = 0;
    std::int64_t starting_stocks = 0;
    std::int64_t starting_percent = 0;
};

struct GameReport {
    std::string uid;
    std::uint8_t mode = 0;  // 0 is the mode whose given-up reports show an on-screen message
    std::vector<PlayerReport> players;
    std::string match_id;
    std::string play_key;
    std::uint32_t duration_frames = 0;
    std::uint32_t game_index = 0;
    std::uint32_t tiebreak_index = 0;
    std::int8_t winner_index = 0;
    std::uint8_t game_end_method = 0;
    std::int8_t lras_initiator = 0;
    std::int32_t stage_id = 0;
    ReplayBuffer replay = make_replay_buffer();  // replaced by the reporter's current buffer when logged
    std::uint32_t attempts = 0;
};

// The player's members in ascending key order; a damage that is not finite is null.
[[nodiscard]] nlohmann::json serialize_player_report(const PlayerReport& player);

// The report's members in ascending key order, with `iso_hash` as "isoHash". Neither the replay
// nor the attempt count is written.
[[nodiscard]] nlohmann::json serialize_game_report(const GameReport& report, const std::string& iso_hash);

}  // namespace game_reporter
