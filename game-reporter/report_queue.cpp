#include "game-reporter/report_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "dolphin/log.h"
#include "dolphin/osd.h"
#include "game-reporter/replay_upload.h"
#include "glisso-hq-api/documents.h"

namespace game_reporter {
namespace {

using common::json::JsonResult;
using common::json::Value;

struct BackOff {
    std::chrono::milliseconds duration;
};
std::string debug_string(const BackOff& b) { return fmt::format("{}ms", b.duration.count()); }

struct PoisonedLock {};
std::string debug_string(const PoisonedLock&) { return "PoisonError { .. }"; }

// The digest every report of a pass carries: the check's digest once it has one, else empty.
std::string current_digest(const ReportQueue& queue) {
    auto state = queue.iso_md5_check_state->try_lock_unpoisoned();
    if (!state) {
        logging::warn(logging::GLISSO_EXT_ONLINE, "Unable to lock iso_md5_check_state while processing reports",
                      logging::field("error", PoisonedLock{}));
        return {};
    }
    const auto kind = (*state)->kind;
    if (kind == IsoMd5CheckState::Kind::Valid || kind == IsoMd5CheckState::Kind::KnownDesync) return (*state)->digest;
    return {};
}

// What a pass needs of the front report, taken under the lock.
struct Attempt {
    std::uint32_t number = 0;
    std::uint8_t mode = 0;
    nlohmann::json body;
};

}  // namespace

JsonResult<ReportResponse> read_report_response(const Value& value) {
    ReportResponse out;
    const Value* success = nullptr;
    const Value* upload_url = nullptr;
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(common::json::invalid_length(value.size(), "struct ReportResponse with 2 elements"));
        success = &value[0];
        upload_url = &value[1];
    } else {
        const auto record = TRY(common::json::RecordReader::of(value, "struct ReportResponse"));
        success = TRY(record.find({"success"}));
        if (!success) return std::unexpected(record.missing({"success"}));
        upload_url = TRY(record.find({"uploadUrl"}));
    }
    if (!success->is_boolean()) return std::unexpected(common::json::invalid_type(*success, "a boolean"));
    out.success = success->get<bool>();
    if (upload_url && !upload_url->is_null()) {
        if (!upload_url->is_string()) return std::unexpected(common::json::invalid_type(*upload_url, "a string"));
        out.upload_url = upload_url->get<std::string>();
    }
    return out;
}

std::string debug_string(const ReportSendError& error) {
    if (const auto* graphql = std::get_if<glisso_hq_api::GraphQLError>(&error.cause))
        return fmt::format("GraphQL({})", glisso_hq_api::debug_string(*graphql));
    return "NotSuccessful";
}

std::expected<ReportResponse, ReportSendError> send_game_report(const glisso_hq_api::ApiClient& api,
                                                                nlohmann::json report_json,
                                                                std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds(0)) return std::unexpected(ReportSendError{out_of_time_error()});
    nlohmann::json variables = nlohmann::json::object();
    variables["report"] = std::move(report_json);
    auto answer = glisso_hq_api::GraphQLRequest(api, std::string(glisso_hq_api::documents::REPORT_ONLINE_GAME))
                      .variables(std::move(variables))
                      .response_field("/data/reportOnlineGame")
                      .timeout(limit)
                      .send<ReportResponse>(read_report_response);
    if (!answer) return std::unexpected(ReportSendError{std::move(answer).error()});
    if (!answer->success) return std::unexpected(ReportSendError{ReportSendError::NotSuccessful{}});
    return std::move(*answer);
}

void add_report(const ReportQueue& queue, GameReport report) {
    auto reports = queue.reports->try_lock_unpoisoned();
    if (!reports) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to lock queue, dropping report",
                       logging::field("error", PoisonedLock{}));
        return;
    }
    (*reports)->push_back(std::move(report));
}

void process_reports(const ReportQueue& queue, bool exiting) {
    const std::string digest = current_digest(queue);
    for (bool first = true;; first = false) {
        // Once shutdown began, a pass still running gives each report one more try, as the final
        // pass would.
        const std::uint32_t max_attempts =
            exiting || queue.wind_down->begun() ? kMaxAttemptsExiting : kMaxAttempts;
        Attempt attempt;
        {
            auto reports = queue.reports->try_lock_unpoisoned();
            if (!reports) {
                if (first) logging::warn(logging::GLISSO_EXT_ONLINE, "Reporter Queue is dead");
                return;
            }
            if ((*reports)->empty()) return;
            GameReport& front = (*reports)->front();
            attempt.number = ++front.attempts;
            attempt.mode = front.mode;
            attempt.body = serialize_game_report(front, digest);
        }
        const BackOff back_off{attempt.number < max_attempts ? attempt.number * queue.timings.back_off_unit
                                                             : std::chrono::milliseconds(0)};

        auto sent = send_game_report(queue.api, std::move(attempt.body), queue.wind_down->request_limit());
        if (!sent) {
            const auto* graphql = std::get_if<glisso_hq_api::GraphQLError>(&sent.error().cause);
            if (graphql && is_timeout(*graphql)) queue.wind_down->timed_out(WindDown::Peer::Service);
        }
        if (sent) {
            std::expected<std::vector<std::uint8_t>, std::string> replay_file_bytes;
            {
                // Popped and copied under the lock, so a fatal error in the copy poisons the queue.
                auto reports = queue.reports->lock();
                ReplayBuffer replay = std::move((*reports).front().replay);
                (*reports).pop_front();
                logging::info(logging::GLISSO_EXT_ONLINE, "Successfully sent report, popping from queue");
                if (sent->upload_url) {
                    auto bytes = replay->lock();
                    replay_file_bytes = replay_file(*bytes);
                }
            }
            if (sent->upload_url)
                upload_replay_file(queue.api, replay_file_bytes, *sent->upload_url, *queue.wind_down);
            continue;
        }

        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to send report", logging::field("error", sent.error()),
                       logging::field("backoff", back_off));
        if (attempt.number >= max_attempts) {
            logging::error(logging::GLISSO_EXT_ONLINE, "Hit max retry limit, dropping report");
            (*queue.reports->lock()).pop_front();
            if (attempt.mode == 0)
                dolphin_integrations::add_osd_message(
                    dolphin_integrations::OsdColor::Red, dolphin_integrations::OsdDuration::VeryLong,
                    "Failed to send game report. If you get this often, visit Glisso Discord for help.");
        }
        queue.wind_down->pause(back_off.duration);
    }
}

}  // namespace game_reporter
