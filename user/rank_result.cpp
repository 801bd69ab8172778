/*
 * Fetches a player's personal result for one ranked match and turns it into a LadderRank.
 * spawn_rank_match_result_fetch starts a detached thread, and at most one runs at a time, tracked
 * by a shared atomic flag. That thread marks the status Fetching, asks the service up to three
 * times and stores the new ladder in the caller's slot under its lock. It then sets the status to
 * Fetched or NotFetched. Replies are read either as records with camelCase or snake_case keys or
 * as positional arrays.
 */
#include "user/rank_result.h"

#include <thread>

#include "common/error.h"
#include "common/fatal.h"
#include "dolphin/library_thread.h"
#include "dolphin/log.h"
#include "glisso-hq-api/documents.h"
#include "glisso-hq-api/graphql.h"
#include "user/lock.h"
#include "user/user_info.h"

namespace user {
namespace {

using common::json::JsonResult;
using common::json::ParseError;
using common::json::RecordReader;
using common::json::Value;

// Absent or null gives an empty value. An integer counts only within 0 to the maximum of Int, so
// 70000 or -1 for a u16 is an out-of-range error. Any other JSON type is an invalid-type error
// naming u16 for two-byte Int and u32 otherwise.
template <class Int>
JsonResult<std::optional<Int>> optional_int(const Value* value, std::string_view name) {
    if (!value || value->is_null()) return std::optional<Int>{};
    if (value->is_number_integer()) {
        // Each branch reads the number in the type it is stored as, so a negative is never
        // converted to unsigned before the range test.
        if (value->is_number_unsigned()) {
            if (value->get<std::uint64_t>() <= std::numeric_limits<Int>::max())
                return std::optional<Int>{static_cast<Int>(value->get<std::uint64_t>())};
        } else if (value->get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(value->get<std::int64_t>()) <= std::numeric_limits<Int>::max()) {
            return std::optional<Int>{static_cast<Int>(value->get<std::int64_t>())};
        }
        return std::unexpected(ParseError{fmt::format("invalid value: {}, out of range for field `{}`",
                                                      common::json::describe_unexpected(*value), name)});
    }
    return std::unexpected(common::json::invalid_type(*value, sizeof(Int) == 2 ? "u16" : "u32"));
}

// Absent or null gives an empty value; anything else goes through read_f32, and its error is
// passed on.
JsonResult<std::optional<float>> optional_f32(const Value* value) {
    if (!value || value->is_null()) return std::optional<float>{};
    return std::optional<float>{TRY(read_f32(*value))};
}

JsonResult<std::optional<bool>> optional_bool(const Value* value) {
    if (!value || value->is_null()) return std::optional<bool>{};
    // Only true or false is accepted; 0 or 1 is an invalid-type error.
    if (!value->is_boolean()) return std::unexpected(common::json::invalid_type(*value, "a boolean"));
    return std::optional<bool>{value->get<bool>()};
}

// The array form needs exactly six elements in the order ordinal, global placement, regional
// placement, update count, rating change, voided. The record form looks each field up under either
// spelling; a field not found leaves its pointer null and reads as empty.
JsonResult<MatchResultParticipant> read_participant(const Value& value) {
    MatchResultParticipant p;
    std::array<const Value*, 6> fields{};
    if (value.is_array()) {
        if (value.size() != 6)
            return std::unexpected(
                common::json::invalid_length(value.size(), "struct MatchResultParticipant with 6 elements"));
        for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
    } else {
        const auto record = TRY(RecordReader::of(value, "struct MatchResultParticipant"));
        fields[0] = TRY(record.find({"ordinal", "pre_match_ordinal"}));
        fields[1] = TRY(record.find({"dailyGlobalPlacement", "pre_match_daily_global_placement"}));
        fields[2] = TRY(record.find({"dailyRegionalPlacement", "pre_match_daily_regional_placement"}));
        fields[3] = TRY(record.find({"ratingUpdateCount", "pre_match_rating_update_count"}));
        fields[4] = TRY(record.find({"ratingChange", "post_match_rating_change"}));
        fields[5] = TRY(record.find({"voided"}));
    }
    p.pre_match_ordinal = TRY(optional_f32(fields[0]));
    // The camelCase name is used in range errors even when the snake_case key was the one read.
    p.pre_match_daily_global_placement = TRY(optional_int<std::uint16_t>(fields[1], "dailyGlobalPlacement"));
    p.pre_match_daily_regional_placement = TRY(optional_int<std::uint16_t>(fields[2], "dailyRegionalPlacement"));
    p.pre_match_rating_update_count = TRY(optional_int<std::uint32_t>(fields[3], "ratingUpdateCount"));
    p.post_match_rating_change = TRY(optional_f32(fields[4]));
    p.voided = TRY(optional_bool(fields[5]));
    return p;
}

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// Attempts are numbered 0 to 2. A failed request on attempts 0 or 1 waits `after_failure` and
// tries again; a failure on attempt 2 gives up with NotFetched.
void rank_match_result_thread(const RankFetchRequest& r) {
    set_rank_fetch_status(*r.status, RankFetchStatus::Fetching);
    for (int attempt = 0;; ++attempt) {
        nlohmann::json variables = {
            {"request", {{"fbUid", r.uid}, {"matchId", r.match_id}, {"playKey", r.play_key}}}};
        auto answer = glisso_hq_api::GraphQLRequest(r.api, std::string(glisso_hq_api::documents::GET_RANKED_MATCH_PERSONAL_RESULT))
                          .variables(std::move(variables))
                          .response_field("/data/getRankedMatchPersonalResult")
                          .send<MatchResultAPIResponse>(read_match_result);
        if (!answer) {
            logging::error(logging::GLISSO_EXT_ONLINE, "Failed to fetch match result", logging::field("error", answer.error()));
            if (attempt >= 2) {
                set_rank_fetch_status(*r.status, RankFetchStatus::NotFetched);
                return;
            }
            sleep_for(r.timings.after_failure);
            continue;
        }
        // A reply without a rating change is asked again after `after_no_change` on attempts 0 and
        // 1. On attempt 2 it is stored as it is, with change 0 and the count left unchanged.
        if (!answer->participant.post_match_rating_change && attempt < 2) {
            sleep_for(r.timings.after_no_change);
            continue;
        }
        *lock_or_fatal(*r.slot, "Unable to lock ladder rank for the match result") = ladder_after_match(answer->participant);
        set_rank_fetch_status(*r.status, RankFetchStatus::Fetched);
        return;
    }
}

}  // namespace

// The array form must hold exactly one element. The record form needs a `participant` key and
// fails with a missing-field error without one.
JsonResult<MatchResultAPIResponse> read_match_result(const Value& value) {
    if (value.is_array()) {
        if (value.size() != 1)
            return std::unexpected(common::json::invalid_length(value.size(), "struct MatchResultAPIResponse with 1 element"));
        return MatchResultAPIResponse{TRY(read_participant(value[0]))};
    }
    const auto record = TRY(RecordReader::of(value, "struct MatchResultAPIResponse"));
    const Value* participant = TRY(record.find({"participant"}));
    if (!participant) return std::unexpected(record.missing({"participant"}));
    return MatchResultAPIResponse{TRY(read_participant(*participant))};
}

// Missing values count as 0. The tier before uses the pre-match values; the tier after uses the
// ordinal plus the change. For example, ordinal 1400, count 10 and change +50 give tier 6 before,
// 1450 and tier 7 after, and a rank change of 1.
LadderRank ladder_after_match(const MatchResultParticipant& result) {
    const float ordinal = result.pre_match_ordinal.value_or(0.0F);
    const std::uint16_t global = result.pre_match_daily_global_placement.value_or(0);
    const std::uint16_t regional = result.pre_match_daily_regional_placement.value_or(0);
    const std::uint32_t count = result.pre_match_rating_update_count.value_or(0);
    const float change = result.post_match_rating_change.value_or(0.0F);

    const std::uint8_t before = rank_tier(ordinal, count, global, regional);
    LadderRank out;
    out.rating_ordinal = ordinal + change;
    // The count wraps like the service's unsigned counter would; a change means one more rated match.
    out.rating_update_count = result.post_match_rating_change ? count + 1U : count;
    out.rating_change = change;
    out.daily_global_placement = global;
    out.daily_regional_placement = regional;
    out.rank = rank_tier(out.rating_ordinal, out.rating_update_count, global, regional);
    // The difference wraps in eight bits before being read as signed, so a fall from 7 to 6 gives
    // 255 and then -1.
    out.rank_change = static_cast<std::int8_t>(static_cast<std::uint8_t>(out.rank - before));
    // A missing `voided` counts as not voided.
    out.voided = result.voided.value_or(false) ? 1 : 0;
    return out;
}

// A poisoned status lock ends the process with this text instead of returning.
void set_rank_fetch_status(common::PoisonMutex<RankFetchStatus>& status, RankFetchStatus value) {
    *lock_or_fatal(status, "Unable to acquire rank fetch status lock") = value;
}

RankFetchStatus rank_fetch_status(common::PoisonMutex<RankFetchStatus>& status) {
    return *lock_or_fatal(status, "Unable to acquire rank fetch status lock");
}

// The handle lock is held across the check and the spawn, so two calls cannot both start a thread.
// While the previous thread's flag is still true, the new request is dropped.
void spawn_rank_match_result_fetch(common::PoisonMutex<RankThreadHandle>& handle, RankFetchRequest request) {
    auto last = lock_or_fatal(handle, "Unable to acquire rank thread lock");
    if (last->running && last->running->load()) return;
    auto running = std::make_shared<std::atomic<bool>>(true);
    // The thread owns the moved request. The shared flag outlives both the thread and the handle,
    // and Finished clears it when rank_match_result_thread returns.
    auto spawned = dolphin_logger::spawn_library_thread("RankMatchResultThread", [request = std::move(request), running] {
        struct Finished {
            std::atomic<bool>& flag;
            ~Finished() { flag.store(false); }
        } finished{*running};
        rank_match_result_thread(request);
    });
    if (!spawned) common::fatal("Failed to spawn RankMatchResultThread.");
    // Once detached, the thread is tracked only by the flag stored in the handle.
    spawned->detach();
    last->running = std::move(running);
}

}  // namespace user
