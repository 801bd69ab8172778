/*
 * Sends one match-status report as the reportOnlineMatchStatus mutation on the calling thread and
 * writes exactly one log line for its outcome: a true answer, a false answer, or a failure. The
 * wind-down's request limit bounds the request. When the wind-down allows no time, no request is
 * made and its refusal is logged as the failure. A time-out is reported back to the wind-down.
 */
#include "game-reporter/status_report.h"

#include "dolphin/log.h"
#include "glisso-hq-api/documents.h"
#include "glisso-hq-api/graphql.h"
#include "game-reporter/wind_down.h"

namespace game_reporter {

void execute_status_report(const glisso_hq_api::ApiClient& api, const StatusReport& report, WindDown& wind_down) {
    const auto limit = wind_down.request_limit();
    std::expected<bool, glisso_hq_api::GraphQLError> answer;
    // A zero or negative limit means the wind-down allows no more requests, so its refusal takes
    // the same logging path as a failed request.
    if (limit <= std::chrono::milliseconds(0)) {
        answer = std::unexpected(out_of_time_error(wind_down.refusal()));
    } else {
        nlohmann::json fields = nlohmann::json::object();
        fields["fbUid"] = report.uid;
        fields["matchId"] = report.match_id;
        fields["playKey"] = report.play_key;
        fields["status"] = report.status;
        nlohmann::json variables = nlohmann::json::object();
        variables["report"] = std::move(fields);
        answer = glisso_hq_api::GraphQLRequest(api, std::string(glisso_hq_api::documents::REPORT_ONLINE_MATCH_STATUS))
                     .variables(std::move(variables))
                     .response_field("/data/reportOnlineMatchStatus")
                     .timeout(limit)
                     .send<bool>(glisso_hq_api::decode_bool);
        // Only a time-out is passed on to the wind-down; every other failure is just logged below.
        if (!answer && is_timeout(answer.error())) wind_down.timed_out(WindDown::Peer::Service);
    }
    if (answer && *answer) {
        logging::info(logging::GLISSO_EXT_ONLINE,
                      logging::message("Successfully executed status report request: {}", report.status));
    } else if (answer) {
        // This branch is reached only for a false answer, so the logged value is false.
        const bool value = false;
        logging::error(logging::GLISSO_EXT_ONLINE,
                       logging::message("Error executing status report request: {}", report.status),
                       logging::field("value", value));
    } else {
        logging::error(logging::GLISSO_EXT_ONLINE,
                       logging::message("Error executing status report request: {}", report.status),
                       logging::field("error", answer.error()));
    }
}

}  // namespace game_reporter
