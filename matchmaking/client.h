#pragma once
// The device's matchmaking client: starts searches, answers the emulator's polls, and cancels.
//
// At most one search is current. `start` makes a new SessionShared record (state Joining) and a
// new session id (1, 2, ...), flags the previous search to stop and lets its thread go without
// waiting; the old search then writes only to its own record, which nobody reads any more. The
// record of the last search stays readable until the next start.
//
// Threads: any emulator thread may call any operation; the `session` lock serialises them and is
// held while a search thread starts, so a poll sees the old or the new search, never half of one.
// The search thread never takes that lock. Destroying the client cancels the current search and
// lets its thread go: the thread holds its own shares of the record and of the user manager.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/poison_mutex.h"
#include "matchmaking/join_builder.h"
#include "matchmaking/session.h"
#include "user/user_manager.h"

namespace matchmaking {

// What tests change; a device uses the defaults.
struct ClientOptions {
    std::optional<std::string> queue_url;  // empty: GLISSO_MM_URL or the built-in address
    SessionTimings timings;
    std::string extra_ca_pem;
};

class MatchmakingClient {
public:
    MatchmakingClient(user::UserManager user_manager, std::string app_version, ClientOptions options = {});
    ~MatchmakingClient();
    MatchmakingClient(const MatchmakingClient&) = delete;
    MatchmakingClient& operator=(const MatchmakingClient&) = delete;

    // Starts a search and returns its session id. Never fails: connection problems show up later
    // as state Failed.
    std::uint64_t start(const StartRequest& request);
    // Cancels the search with that id when it is the current one; other ids are ignored.
    void cancel(std::uint64_t session_id);
    // The current search's state byte; a stored value of 5 or more reads as 0.
    [[nodiscard]] std::uint8_t state();
    [[nodiscard]] bool seat_reserved(std::uint64_t session_id);
    // The match text, once.
    [[nodiscard]] std::optional<std::string> take_result_json();
    [[nodiscard]] std::string error_message();

    [[nodiscard]] const std::string& queue_url() const { return queue_url_; }

private:
    struct Current {
        std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
        std::optional<std::thread> thread;
        std::uint64_t session_id = 0;
    };

    // Flags the current search and lets its thread go.
    static void abandon(Current& current);

    user::UserManager user_manager_;
    std::string app_version_;
    std::string queue_url_;
    ClientOptions options_;
    common::PoisonMutex<Current> session_;
};

}  // namespace matchmaking
