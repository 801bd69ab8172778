#pragma once
// The game reports waiting to be sent, and one pass of the queue thread over them.
//
// A pass sends the report at the front with the reportOnlineGame mutation until it succeeds or has
// used its attempts (5, or 1 in the final pass at shutdown), pausing attempt × 100 ms after a failed
// attempt that was not the last, then goes on with the next one until the queue is empty. A report
// that succeeded has its replay uploaded when the service gave an address; one given up with mode 0
// shows a red on-screen message.
//
// Threads: `add_report` runs on the emulator's threads, `process_reports` on the queue thread only.
// The `reports` lock is held only to look at, count and remove the front report and to copy a
// replay, never across a request, an upload or a pause: queuing a report never waits on the
// network. Only the queue thread removes reports, so the front stays put while it is being tried.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/poison_mutex.h"
#include "common/strict_json.h"
#include "game-reporter/game_report.h"
#include "game-reporter/iso_md5_check.h"
#include "game-reporter/wind_down.h"
#include "glisso-hq-api/api_client.h"
#include "glisso-hq-api/graphql.h"

namespace game_reporter {

inline constexpr std::uint32_t kMaxAttempts = 5;
inline constexpr std::uint32_t kMaxAttemptsExiting = 1;

struct ReporterTimings {
    std::chrono::milliseconds back_off_unit{100};
};

using SharedReports = std::shared_ptr<common::PoisonMutex<std::deque<GameReport>>>;

// What the reporter shares with its queue thread; copies share everything but the agent's handle.
struct ReportQueue {
    glisso_hq_api::ApiClient api;
    SharedIsoMd5CheckState iso_md5_check_state;
    SharedReports reports;
    std::shared_ptr<WindDown> wind_down;
    ReporterTimings timings;
};

// The answer of reportOnlineGame.
struct ReportResponse {
    bool success = false;
    std::optional<std::string> upload_url;  // null or absent: none
};
// An object {success, uploadUrl} (other members ignored) or the array [success, uploadUrl].
[[nodiscard]] common::json::JsonResult<ReportResponse> read_report_response(const common::json::Value& value);

struct ReportSendError {
    struct NotSuccessful {};
    std::variant<glisso_hq_api::GraphQLError, NotSuccessful> cause;
};
// "GraphQL(<the GraphQL error>)" or "NotSuccessful".
[[nodiscard]] std::string debug_string(const ReportSendError& error);

// One attempt: the mutation with {"report": report_json}; success false is NotSuccessful.
[[nodiscard]] std::expected<ReportResponse, ReportSendError> send_game_report(const glisso_hq_api::ApiClient& api,
                                                                              nlohmann::json report_json,
                                                                              std::chrono::milliseconds limit);

// Appends the report; a poisoned lock drops it with "Unable to lock queue, dropping report".
void add_report(const ReportQueue& queue, GameReport report);

// One pass; returns when the queue is empty (or the lock is found poisoned).
void process_reports(const ReportQueue& queue, bool exiting);

}  // namespace game_reporter
