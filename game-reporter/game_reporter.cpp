/*
 * Runs the game reporter. The constructor starts three worker threads: one hashes the image, one
 * processes the report queue when woken on its channel, and one sends queued status reports from
 * its own channel. log_report attaches the current replay buffer to a report, adds the report to
 * the shared queue and wakes the queue thread. push_replay_data appends to that buffer and starts
 * a new one when a chunk begins with 0x35. shutdown starts the wind-down, sends Shutdown to each
 * channel thread and joins it, then joins the hasher; the destructor calls shutdown.
 */
#include "game-reporter/game_reporter.h"

#include <utility>

#include "common/fatal.h"
#include "dolphin/library_thread.h"
#include "dolphin/log.h"

namespace game_reporter {
namespace {

// These empty error types exist for their debug_string, whose fixed text is logged in the "error"
// field.
struct SendFailure {};
std::string debug_string(const SendFailure&) { return "SendError { .. }"; }

struct RecvFailure {};
std::string debug_string(const RecvFailure&) { return "RecvError"; }

struct ThreadFailure {};
std::string debug_string(const ThreadFailure&) { return "Any { .. }"; }

// Starts a named thread whose body's normal return is recorded in `returned`.
std::thread spawn_or_fatal(const char* name, const char* failure, const std::shared_ptr<std::atomic<bool>>& returned,
                           std::function<void()> body) {
    // returned is set only when body returns normally; a fatal error inside body skips the store,
    // which join_logging then reports.
    auto thread = dolphin_logger::spawn_library_thread(name, [returned, body = std::move(body)] {
        body();
        returned->store(true);
    });
    if (!thread) common::fatal(failure);
    return std::move(*thread);
}

void report_processing_thread(const ReportQueue& queue, common::Channel<ProcessingEvent>::Receiver& events) {
    for (;;) {
        // An empty result means nothing more can be received, so the thread logs and exits without
        // a final pass.
        const auto event = events.recv();
        if (!event) {
            logging::error(logging::GLISSO_EXT_ONLINE, "Failed to receive ProcessingEvent, thread will exit",
                           logging::field("error", RecvFailure{}));
            return;
        }
        if (*event == ProcessingEvent::Shutdown) {
            logging::info(logging::GLISSO_EXT_ONLINE, "Processing thread winding down");
            // The last pass over the queue is made with the flag set to true, unlike the passes
            // for ReportAvailable.
            process_reports(queue, true);
            return;
        }
        // Any event other than Shutdown triggers one pass over the queue.
        process_reports(queue, false);
    }
}

void status_report_thread(const glisso_hq_api::ApiClient& api, WindDown& wind_down,
                          common::Channel<StatusReportEvent>::Receiver& events) {
    for (;;) {
        const auto event = events.recv();
        if (!event) {
            logging::error(logging::GLISSO_EXT_ONLINE, "Failed to receive StatusReportEvent, thread will exit",
                           logging::field("error", RecvFailure{}));
            return;
        }
        if (event->kind == StatusReportEvent::Kind::Shutdown) {
            logging::info(logging::GLISSO_EXT_ONLINE, "Status report thread winding down");
            return;
        }
        // Status reports are sent one at a time on this thread, in the order they arrived.
        execute_status_report(api, event->report, wind_down);
    }
}

// Joins a worker thread and logs `failure` when it ended by a fatal error.
void join_logging(std::thread& thread, const std::atomic<bool>& returned, const char* failure) {
    thread.join();
    // A thread that was joined but never set returned did not finish its body normally.
    if (!returned.load()) logging::error(logging::GLISSO_EXT_ONLINE, failure, logging::field("error", ThreadFailure{}));
}

}  // namespace

// The wind-down uses the request timeout and the given option; without the option it is twice the
// timeout, so a 5 s timeout gives 10 s.
GameReporter::GameReporter(glisso_hq_api::ApiClient api, user::UserManager user_manager, std::string iso_path,
                           std::string user_config_folder, GameReporterOptions options)
    : user_manager_(std::move(user_manager)),
      report_queue_{.api = api,
                    .iso_md5_check_state = make_iso_md5_check_state(),
                    .reports = std::make_shared<common::PoisonMutex<std::deque<GameReport>>>(),
                    .wind_down = std::make_shared<WindDown>(
                        api.timeout(), options.timings.wind_down.value_or(2 * api.timeout())),
                    .timings = options.timings},
      queue_thread_returned_(std::make_shared<std::atomic<bool>>(false)),
      status_thread_returned_(std::make_shared<std::atomic<bool>>(false)),
      hasher_thread_returned_(std::make_shared<std::atomic<bool>>(false)) {
    iso_md5_hasher_thread_ =
        spawn_or_fatal("GameReporterISOHasherThread", "Failed to spawn GameReporterISOHasherThread.",
                       hasher_thread_returned_,
                       [state = report_queue_.iso_md5_check_state, iso_path = std::move(iso_path),
                        folder = std::move(user_config_folder)] { iso_md5_hasher_thread(state, iso_path, folder); });

    // The sender is stored before the thread starts, so log_report and shutdown can always
    // dereference it.
    auto [processing_sender, processing_receiver] = ProcessingChannel::make();
    processing_sender_.emplace(std::move(processing_sender));
    queue_thread_ = spawn_or_fatal(
        "GameReporterQueueProcessingThread", "Failed to spawn GameReporterQueueProcessingThread.",
        queue_thread_returned_,
        [queue = report_queue_,
         events = std::make_shared<ProcessingChannel::Receiver>(std::move(processing_receiver))]() mutable {
            report_processing_thread(queue, *events);
            events.reset();  // the receiving end goes with the thread's work, not with the last copy
        });

    auto [status_sender, status_receiver] = StatusChannel::make();
    status_sender_.emplace(std::move(status_sender));
    status_thread_ = spawn_or_fatal(
        "GameReporterStatusReportProcessingThread", "Failed to spawn GameReporterStatusReportProcessingThread.",
        status_thread_returned_,
        [api = std::move(api), wind_down = report_queue_.wind_down,
         events = std::make_shared<StatusChannel::Receiver>(std::move(status_receiver))]() mutable {
            status_report_thread(api, *wind_down, *events);
            events.reset();
        });

    replay_data_ = make_replay_buffer();
}

GameReporter::~GameReporter() { shutdown(); }

// An empty chunk changes nothing, so it neither starts a new buffer nor takes any lock.
void GameReporter::push_replay_data(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    ReplayBuffer buffer;
    {
        // replay_data_mutex_ guards only which buffer is current; the bytes are appended under the
        // buffer's own lock after this scope, so reports holding that buffer see them.
        std::lock_guard lock(replay_data_mutex_);
        // Reports already logged keep the old buffer; only later reports share the new one.
        if (data.front() == 0x35) replay_data_ = make_replay_buffer();
        buffer = replay_data_;
    }
    auto bytes = buffer->lock();
    bytes->insert(bytes->end(), data.begin(), data.end());
}

void GameReporter::log_report(GameReport report) {
    {
        std::lock_guard lock(replay_data_mutex_);
        // The report shares the current buffer, so data pushed later, until a new 0x35 chunk, also
        // lands in that report's buffer.
        report.replay = replay_data_;
    }
    add_report(report_queue_, std::move(report));
    if (!processing_sender_->send(ProcessingEvent::ReportAvailable))
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to dispatch ReportAvailable notification",
                       logging::field("error", SendFailure{}));
}

void GameReporter::report_match_status(std::string match_id, std::string status, bool queued) {
    // Only uid and play_key come from the user; match_id and status are filled in afterwards.
    StatusReport report = user_manager_.get([](const user::UserInfo& user) {
        return StatusReport{.uid = user.uid, .match_id = {}, .play_key = user.play_key, .status = {}};
    });
    report.match_id = std::move(match_id);
    report.status = std::move(status);
    // An unqueued report is sent on the calling thread, which waits for the request to finish.
    if (!queued) {
        execute_status_report(report_queue_.api, report, *report_queue_.wind_down);
        return;
    }
    if (!status_sender_->send(StatusReportEvent{StatusReportEvent::Kind::ReportAvailable, std::move(report)}))
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to dispatch match status report notification",
                       logging::field("error", SendFailure{}));
}

IsoMd5CheckState GameReporter::iso_md5_check() const {
    return read_iso_md5_check_state(report_queue_.iso_md5_check_state);
}

ReplayBuffer GameReporter::current_replay_buffer() const {
    std::lock_guard lock(replay_data_mutex_);
    return replay_data_;
}

void GameReporter::shutdown() {
    // From here on pauses end at once, and a request that times out ends the waiting on its peer.
    report_queue_.wind_down->begin();
    if (queue_thread_) {
        // The thread is moved out and the optional reset before joining, so a second shutdown,
        // such as the destructor's after an explicit call, finds nothing to join.
        std::thread thread = std::move(*queue_thread_);
        queue_thread_.reset();
        if (!processing_sender_->send(ProcessingEvent::Shutdown))
            logging::error(logging::GLISSO_EXT_ONLINE,
                           "Failed to send shutdown notification to queue processing thread, may hang",
                           logging::field("error", SendFailure{}));
        // The join waits for the queue thread's final pass over the remaining reports.
        join_logging(thread, *queue_thread_returned_, "Queue thread failure");
    }
    if (status_thread_) {
        std::thread thread = std::move(*status_thread_);
        status_thread_.reset();
        if (!status_sender_->send(StatusReportEvent{StatusReportEvent::Kind::Shutdown, {}}))
            logging::error(logging::GLISSO_EXT_ONLINE,
                           "Failed to send shutdown notification to status report processing thread, may hang",
                           logging::field("error", SendFailure{}));
        join_logging(thread, *status_thread_returned_, "Status report thread failure");
    }
    // The hasher gets no shutdown message; the join waits until it finishes by itself.
    if (iso_md5_hasher_thread_) {
        std::thread thread = std::move(*iso_md5_hasher_thread_);
        iso_md5_hasher_thread_.reset();
        join_logging(thread, *hasher_thread_returned_, "ISO MD5 hasher thread failure");
    }
}

}  // namespace game_reporter
