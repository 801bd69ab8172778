#pragma once
// The player's result of one ranked match, fetched after the game on `RankMatchResultThread`:
// the service's GraphQL query getRankedMatchPersonalResult, at most three requests (1 s after a
// failure, 3 s after an answer without a rating change), then the new rating, tier and tier change
// written into one ladder slot of the user manager.
//
// Threads: one fetch thread per user manager at a time; a request made while one runs is dropped.
// The thread is never joined: it holds its own shares of the service client, the slot and the
// status, and holds no lock during a request or a pause.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.h"
#include "common/strict_json.h"
#include "glisso-hq-api/api_client.h"
#include "user/rank.h"

namespace user {

using LadderSlot = std::shared_ptr<common::PoisonMutex<LadderRank>>;
using FetchStatusCell = std::shared_ptr<common::PoisonMutex<RankFetchStatus>>;

struct RankFetchTimings {
    std::chrono::milliseconds after_failure{1000};
    std::chrono::milliseconds after_no_change{3000};
};

// One slot's standing with the fetch status shared by both slots.
struct RankInfoSnapshot {
    LadderRank rank;
    RankFetchStatus fetch_status = RankFetchStatus::NotFetched;
};

// The last fetch thread: its flag is set while it runs.
struct RankThreadHandle {
    std::shared_ptr<std::atomic<bool>> running;
};

struct MatchResultParticipant {
    std::optional<float> pre_match_ordinal;
    std::optional<std::uint16_t> pre_match_daily_global_placement;
    std::optional<std::uint16_t> pre_match_daily_regional_placement;
    std::optional<std::uint32_t> pre_match_rating_update_count;
    std::optional<float> post_match_rating_change;
    std::optional<bool> voided;
};

struct MatchResultAPIResponse {
    MatchResultParticipant participant;
};

[[nodiscard]] common::json::JsonResult<MatchResultAPIResponse> read_match_result(const common::json::Value& value);

// The slot after a match: the new ordinal, count, tier and tier change from the pre-match values
// and the change (each 0 or false when absent).
[[nodiscard]] LadderRank ladder_after_match(const MatchResultParticipant& result);

struct RankFetchRequest {
    glisso_hq_api::ApiClient api;
    std::string match_id;
    std::string uid;
    std::string play_key;
    LadderSlot slot;
    FetchStatusCell status;
    RankFetchTimings timings;
};

// Starts RankMatchResultThread unless the last one still runs (then the request is dropped).
void spawn_rank_match_result_fetch(common::PoisonMutex<RankThreadHandle>& handle, RankFetchRequest request);

void set_rank_fetch_status(common::PoisonMutex<RankFetchStatus>& status, RankFetchStatus value);
[[nodiscard]] RankFetchStatus rank_fetch_status(common::PoisonMutex<RankFetchStatus>& status);

}  // namespace user
