#pragma once
// One search for a match: the body of the search thread that MatchmakingClient::start starts.
//
// The session connects to the queue, sends the join message (or, after a lost connection, the
// resume message of its ticket), reads the service's messages, pings after a silence, resumes a
// queued ticket within its window, and ends with a match, an error of the service, a failure of
// its own, or a cancel. It reports only through its SessionShared record: a text is always stored
// before the state that announces it.
//
// Threads: the session's thread is the only one that writes `state`, `seat_reserved`, `result`
// and `error` of its record; any thread may read them and set `cancel`. The thread holds its own
// share of the record and of the user manager, so it may outlive the client and the device. It
// never blocks longer than the connection limits, one 250 ms read, or one 50 ms wait step, so a
// cancel is seen within those times.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.h"
#include "matchmaking/queue_connection.h"
#include "matchmaking/wire_messages.h"

namespace matchmaking {

enum class MatchmakingState : std::uint8_t { Idle = 0, Joining = 1, Queued = 2, MatchFound = 3, Failed = 4 };

struct SessionShared {
    common::PoisonMutex<std::optional<std::string>> result;
    common::PoisonMutex<std::string> error;
    std::atomic<std::uint8_t> state{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> seat_reserved{false};

    void store_state(MatchmakingState s) { state.store(static_cast<std::uint8_t>(s)); }
};

// The session's rules in time. Tests shrink them; the defaults are the service's.
struct SessionTimings {
    std::chrono::milliseconds read_limit{250};      // the read loop wakes at least this often
    std::chrono::milliseconds ack_limit{5000};      // "joined" must come this soon after the first message
    std::chrono::milliseconds ping_after{5000};     // silence after which one ping goes out
    std::chrono::milliseconds lost_after{15000};    // silence after which the connection is lost
    std::chrono::milliseconds retry_wait{1000};     // wait before the next attempt
    std::chrono::milliseconds cancel_poll{50};      // step of that wait
    std::chrono::milliseconds resume_window{15000};  // a lost ticket may be resumed this long
    int max_attempts = 3;                            // failed attempts in a row without a ticket
    ConnectionLimits connection;
};

struct SessionStart {
    JoinMessage join;
    std::string queue_url;
    // UserManager::overwrite_latest_version on the session's own clone of the user manager.
    std::function<void(const std::string&)> overwrite_latest_version;
    std::shared_ptr<SessionShared> shared;
    SessionTimings timings;
    std::string extra_ca_pem;  // tests only: their own authority for wss
};

// Logs ERROR "[Matchmaking] <text>", stores the text in `error`, then state 4.
void fail_session(SessionShared& shared, const std::string& text);

// The thread body: runs the whole session and returns when it has ended.
void matchmaking_thread_main(SessionStart start);

// "15.25s": a duration as seconds with up to nine decimals, trailing zeros left off.
[[nodiscard]] std::string format_seconds(std::chrono::nanoseconds duration);

}  // namespace matchmaking
