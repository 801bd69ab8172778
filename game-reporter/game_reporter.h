#pragma once
// The device's game reporter: the report queue with its thread, match-status reports with theirs,
// the current replay buffer and the disc-image check with its hasher thread.
//
// Threads it starts (a failed start is a fatal error with the thread's own text):
//   GameReporterISOHasherThread              the disc-image MD5 check, once
//   GameReporterQueueProcessingThread        passes over the report queue, replay uploads; for the
//                                            final tries at shutdown it starts helpers of its own
//                                            name and joins them before it ends
//   GameReporterStatusReportProcessingThread queued match-status reports, in order
// Each worker thread owns the receiving end of its event channel and shares only what it needs
// (the agent, the queue, the check state); it never touches the reporter itself.
//
// Calls: every public call runs on the emulator's threads. `log_report` and `push_replay_data`
// never wait on the network; `report_match_status` with queued false makes its request on the
// calling thread (bounded by the request limit). `shutdown` (also run by the destructor) tells the
// queue and status threads to stop and joins them, then joins the hasher: the queue thread first
// gives every waiting report one more try, side by side. From the moment shutdown begins, every
// request the reporter still makes ends by one deadline, two request limits later (see
// wind_down.h), so destroy waits on the network for at most that long in all; the hasher is waited
// for however long the hash takes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/channel.h"
#include "game-reporter/game_report.h"
#include "game-reporter/iso_md5_check.h"
#include "game-reporter/report_queue.h"
#include "game-reporter/status_report.h"
#include "glisso-hq-api/api_client.h"
#include "user/user_manager.h"

namespace game_reporter {

enum class ProcessingEvent : std::uint8_t { ReportAvailable, Shutdown };

struct StatusReportEvent {
    enum class Kind : std::uint8_t { ReportAvailable, Shutdown } kind;
    StatusReport report;  // ReportAvailable only
};

// What tests change; a device uses the defaults.
struct GameReporterOptions {
    ReporterTimings timings;
};

class GameReporter {
public:
    GameReporter(glisso_hq_api::ApiClient api, user::UserManager user_manager, std::string iso_path,
                 std::string user_config_folder, GameReporterOptions options = {});
    ~GameReporter();
    GameReporter(const GameReporter&) = delete;
    GameReporter& operator=(const GameReporter&) = delete;

    // Appends a chunk of the running game's replay. A chunk starting with 0x35 starts a new current
    // buffer; reports that hold the old one keep it. A poisoned buffer lock is a fatal error.
    void push_replay_data(std::span<const std::uint8_t> data);

    // Attaches the current replay buffer and queues the report for the queue thread.
    void log_report(GameReport report);

    // Sends the signed-in user's match status: later on the status thread when `queued`, else now
    // on the calling thread. A poisoned user lock is the fatal error "Unable to acquire user getter lock".
    void report_match_status(std::string match_id, std::string status, bool queued);

    // A copy of the disc-image check state.
    [[nodiscard]] IsoMd5CheckState iso_md5_check() const;

    // Stops and joins the three threads (once; later calls do nothing).
    void shutdown();

    // For tests: the current replay buffer.
    [[nodiscard]] ReplayBuffer current_replay_buffer() const;

private:
    using ProcessingChannel = common::Channel<ProcessingEvent>;
    using StatusChannel = common::Channel<StatusReportEvent>;

    std::optional<ProcessingChannel::Sender> processing_sender_;
    std::optional<StatusChannel::Sender> status_sender_;
    user::UserManager user_manager_;
    ReportQueue report_queue_;
    // The pointer is replaced by the emulator's threads; the lock keeps two of them from racing.
    mutable std::mutex replay_data_mutex_;
    ReplayBuffer replay_data_;
    std::optional<std::thread> iso_md5_hasher_thread_;
    std::optional<std::thread> queue_thread_;
    std::optional<std::thread> status_thread_;
    // Set by each worker thread when its body returned rather than ended by a fatal error.
    std::shared_ptr<std::atomic<bool>> queue_thread_returned_;
    std::shared_ptr<std::atomic<bool>> status_thread_returned_;
    std::shared_ptr<std::atomic<bool>> hasher_thread_returned_;
};

}  // namespace game_reporter
