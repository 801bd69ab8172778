#pragma once
// Match-status reports: the reportOnlineMatchStatus mutation, sent once, never retried.
//
// Blocking: `execute_status_report` makes one request on the calling thread, bounded by the
// wind-down's request limit.

#include <chrono>
#include <string>

#include "game-reporter/wind_down.h"
#include "glisso-hq-api/api_client.h"

namespace game_reporter {

struct StatusReport {
    std::string uid;
    std::string match_id;
    std::string play_key;
    std::string status;
};

// Sends the report and logs the outcome: INFO "Successfully executed status report request: <status>"
// for true, ERROR "Error executing status report request: <status>" with `value` false or with the
// request's `error`.
// A time-out is told to `wind_down`.
void execute_status_report(const glisso_hq_api::ApiClient& api, const StatusReport& report, WindDown& wind_down);

}  // namespace game_reporter
