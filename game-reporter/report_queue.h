#pragma once
// The game reports waiting to be sent, and one pass of the queue thread over them.
//
// A pass sends the report at the front with the reportOnlineGame mutation until it succeeds or has
// used its 5 attempts, pausing attempt × 100 ms after a failed attempt that was not the last, then
// goes on with the next one until the queue is empty: in queue order, a failed report tried again
// before any report behind it. A report that succeeded has its replay uploaded when the service
// gave an address; one given up with mode 0 shows a red on-screen message.
//
// The final pass at shutdown gives every report still queued exactly one more try, without pauses.
// Those tries go side by side, on up to kFinalPassConnections connections at once (the queue
// thread and helpers it starts and joins before the pass returns), so that a slow service still
// gets a backlog within the wind-down's deadline instead of one request limit per report; they
// start in queue order, and each report's upload follows its own try. Nothing orders the reports
// for the service (each names its match and game); only the retries of a normal pass keep the
// queue's order. A pass still running when shutdown begins stops before its next try and leaves
// the rest to the final pass.
//
// Threads: `add_report` runs on the emulator's threads, `process_reports` on the queue thread only.
// The `reports` lock is held only to look at, count and remove reports and to copy a replay, never
// across a request, an upload or a pause: queuing a report never waits on the network. Only the
// queue thread removes reports, so the front stays put while it is being tried.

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
// At most this many final tries run at once. The backlog at shutdown is small in practice (a
// normal pass drains the queue within about 26 s per report even against a dead service, less
// than a game lasts); this covers a long one in a single round of one request limit.
inline constexpr std::size_t kFinalPassConnections = 32;

struct ReporterTimings {
    std::chrono::milliseconds back_off_unit{100};
    // How long the wind-down may send for after shutdown begins; empty: two request limits.
    std::optional<std::chrono::milliseconds> wind_down;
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

// One attempt: the mutation with {"report": report_json}, with the time-out the wind-down allows
// (no request when it allows none; a time-out is told to it); success false is NotSuccessful.
[[nodiscard]] std::expected<ReportResponse, ReportSendError> send_game_report(const glisso_hq_api::ApiClient& api,
                                                                              nlohmann::json report_json,
                                                                              WindDown& wind_down);

// Appends the report; a poisoned lock drops it with "Unable to lock queue, dropping report".
void add_report(const ReportQueue& queue, GameReport report);

// One pass; returns when the queue is empty (or the lock is found poisoned), or, when not
// `exiting`, once shutdown has begun. A fatal error of a final try's helper thread is raised again
// on the calling thread once every other try has ended.
void process_reports(const ReportQueue& queue, bool exiting);

}  // namespace game_reporter
