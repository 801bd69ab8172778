#include "game-reporter/report_queue.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fatal.h"
#include "dolphin/library_thread.h"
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
                                                                nlohmann::json report_json, WindDown& wind_down) {
    const auto limit = wind_down.request_limit();
    if (limit <= std::chrono::milliseconds(0))
        return std::unexpected(ReportSendError{out_of_time_error(wind_down.refusal())});
    nlohmann::json variables = nlohmann::json::object();
    variables["report"] = std::move(report_json);
    auto answer = glisso_hq_api::GraphQLRequest(api, std::string(glisso_hq_api::documents::REPORT_ONLINE_GAME))
                      .variables(std::move(variables))
                      .response_field("/data/reportOnlineGame")
                      .timeout(limit)
                      .send<ReportResponse>(read_report_response);
    if (!answer) {
        if (is_timeout(answer.error())) wind_down.timed_out(WindDown::Peer::Service);
        return std::unexpected(ReportSendError{std::move(answer).error()});
    }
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

namespace {

// The replay file of a report that was sent, copied under the queue's lock as in a normal pass,
// so that a fatal error in the copy poisons the queue.
std::expected<std::vector<std::uint8_t>, std::string> copy_replay_file(const ReportQueue& queue,
                                                                       const ReplayBuffer& replay) {
    auto reports = queue.reports->lock();
    auto bytes = replay->lock();
    return replay_file(*bytes);
}

void give_up(std::uint8_t mode) {
    logging::error(logging::GLISSO_EXT_ONLINE, "Hit max retry limit, dropping report");
    if (mode == 0)
        dolphin_integrations::add_osd_message(
            dolphin_integrations::OsdColor::Red, dolphin_integrations::OsdDuration::VeryLong,
            "Failed to send game report. If you get this often, visit Glisso Discord for help.");
}

// One final try of `report` (already out of the queue): sent and uploaded, or given up.
// `outcome_lines` keeps the lines of one report together while tries run side by side.
void final_try(const ReportQueue& queue, GameReport& report, const std::string& digest, std::mutex& outcome_lines) {
    ++report.attempts;
    auto sent = send_game_report(queue.api, serialize_game_report(report, digest), *queue.wind_down);
    if (!sent) {
        const std::lock_guard together(outcome_lines);
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to send report", logging::field("error", sent.error()),
                       logging::field("backoff", BackOff{std::chrono::milliseconds(0)}));
        give_up(report.mode);
        return;
    }
    logging::info(logging::GLISSO_EXT_ONLINE, "Successfully sent report, popping from queue");
    if (!sent->upload_url) return;
    const auto file = copy_replay_file(queue, report.replay);
    upload_replay_file(queue.api, file, *sent->upload_url, *queue.wind_down);
}

// The final pass: every report still queued gets exactly one more try, side by side.
void final_pass(const ReportQueue& queue) {
    const std::string digest = current_digest(queue);
    std::vector<GameReport> batch;
    {
        auto reports = queue.reports->try_lock_unpoisoned();
        if (!reports) {
            logging::warn(logging::GLISSO_EXT_ONLINE, "Reporter Queue is dead");
            return;
        }
        batch.assign(std::make_move_iterator((*reports)->begin()), std::make_move_iterator((*reports)->end()));
        (*reports)->clear();
    }
    if (batch.empty()) return;

    // Tries are handed out in queue order; each worker takes the next until none is left.
    std::atomic<std::size_t> next{0};
    std::mutex outcome_lines;
    std::mutex failure_mutex;
    std::optional<common::Panic> failure;  // the first fatal error of a helper
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= batch.size()) return;
            final_try(queue, batch[i], digest, outcome_lines);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(batch.size(), kFinalPassConnections) - 1;
    for (std::size_t h = 0; h < wanted; ++h) {
        auto helper = dolphin_logger::spawn_library_thread("GameReporterQueueProcessingThread", [&] {
            try {
                work();
            } catch (const common::Panic& panic) {
                const std::lock_guard lock(failure_mutex);
                if (!failure) failure = panic;
            }
        });
        // Without a helper the tries it would have made fall to the others.
        if (!helper) break;
        helpers.push_back(std::move(*helper));
    }
    // A fatal error here ends the queue thread as in a normal pass, once the helpers are done.
    struct JoinHelpers {
        std::vector<std::thread>& threads;
        ~JoinHelpers() {
            for (auto& t : threads) t.join();
        }
    } join_helpers{helpers};
    work();
    for (auto& t : helpers) t.join();
    helpers.clear();
    if (failure) throw *failure;
}

}  // namespace

void process_reports(const ReportQueue& queue, bool exiting) {
    if (exiting) {
        final_pass(queue);
        return;
    }
    const std::string digest = current_digest(queue);
    for (bool first = true;; first = false) {
        // Once shutdown began, what is left gets its one more try in the final pass.
        if (queue.wind_down->begun()) return;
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
        const BackOff back_off{attempt.number < kMaxAttempts ? attempt.number * queue.timings.back_off_unit
                                                             : std::chrono::milliseconds(0)};

        auto sent = send_game_report(queue.api, std::move(attempt.body), *queue.wind_down);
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
        if (attempt.number >= kMaxAttempts) {
            (*queue.reports->lock()).pop_front();
            give_up(attempt.mode);
        }
        queue.wind_down->pause(back_off.duration);
    }
}

}  // namespace game_reporter
