/*
 * Runs matchmaking searches for the client declared in client.h. Each start builds a join message
 * from the signed-in user and the request, then replaces the current search record while holding
 * the session lock. It then spawns a guarded thread that runs matchmaking_thread_main with its own
 * share of that record. The poll calls take the session lock and read the current record's atomics
 * or its inner locks. Cancelling and destroying both go through abandon, so no call ever waits for
 * a search thread to end.
 */
#include "matchmaking/client.h"

#include <cstdlib>
#include <source_location>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fatal.h"
#include "dolphin/log.h"
#include "matchmaking/queue_url.h"

namespace matchmaking {
namespace {

// `where` defaults at the caller, so a line names the statement that logs it.
void log_line(logging::Level level, const std::string& text,
              std::source_location where = std::source_location::current()) {
    const auto field = logging::display("message", text);
    const logging::Site site(logging::GLISSO_EXT_ONLINE, where);
    // Only Warn goes to the warn sink; every other level, whatever it is, is logged as info.
    if (level == logging::Level::Warn) {
        logging::warn(site, field);
    } else {
        logging::info(site, field);
    }
}

// The search thread's body. A fatal error ends this thread only (its report is already written);
// the locks it held are poisoned on the way out.
void run_guarded(SessionStart start) noexcept {
    // The inner handlers rethrow a Panic unchanged and turn any other exception into
    // common::fatal. The outer catch-all absorbs whatever those throw, so nothing leaves this
    // noexcept function, which would otherwise call std::terminate.
    try {
        try {
            matchmaking_thread_main(std::move(start));
        } catch (const common::Panic&) {
            throw;
        } catch (...) {
            common::fatal("unexpected exception escaped the matchmaking thread");
        }
    } catch (...) {
    }
}

}  // namespace

// Members initialise in declaration order, so queue_url_ reads options.queue_url before options_
// moves from it. An explicit queue_url wins; otherwise choose_queue_url gets the environment
// value, which is null when the variable is unset.
MatchmakingClient::MatchmakingClient(user::UserManager user_manager, std::string app_version, ClientOptions options)
    : user_manager_(std::move(user_manager)),
      app_version_(std::move(app_version)),
      queue_url_(options.queue_url ? *options.queue_url : choose_queue_url(std::getenv("GLISSO_MM_URL"))),
      options_(std::move(options)) {}

MatchmakingClient::~MatchmakingClient() {
    // When no lock is obtained, nothing is flagged. Otherwise the search is cancelled and its
    // thread detached, so destruction never joins it.
    auto current = session_.try_lock_unpoisoned();
    if (current) abandon(**current);
}

void MatchmakingClient::abandon(Current& current) {
    // The flag is set on the old record, which the detached thread still shares, so it sees the
    // stop request after the client has moved on.
    current.shared->cancel.store(true);
    if (current.thread) {
        current.thread->detach();
        current.thread.reset();
    }
}

std::uint64_t MatchmakingClient::start(const StartRequest& request) {
    // The user is read before the session lock is taken, so the user manager is never called while
    // a poll is blocked behind this start.
    MmUser user = user_manager_.get([](const user::UserInfo& info) {
        return MmUser{info.uid, info.play_key, info.connect_code, info.display_name};
    });
    JoinMessage join = build_join_message(request, std::move(user), app_version_);
    log_line(logging::Level::Info, "[Matchmaking] NAT type: " + join.nat_type);

    auto current = session_.lock();
    // The previous search is flagged before its record is replaced, so only the old thread sees
    // the cancel. The ids start at 0, so the first start returns 1.
    abandon(*current);
    current->session_id += 1;
    current->shared = std::make_shared<SessionShared>();
    // The state is Joining before the thread exists, so a poll right after start reads Joining
    // rather than a default.
    current->shared->store_state(MatchmakingState::Joining);

    // The address may hold credentials in its user info or query: the log gets neither.
    log_line(logging::Level::Info, "[Matchmaking] Starting session against " + loggable_queue_url(queue_url_));
    // A warning is given only when the address parses, its scheme is exactly "ws" and the host is
    // not loopback. "wss" and unparseable addresses log no warning.
    if (auto url = parse_queue_url(queue_url_); url && url->scheme == "ws" && !is_loopback_host(*url))
        log_line(logging::Level::Warn, "[Matchmaking] The queue address is not encrypted: the play key travels in the clear");

    // The version callback captures its own copy of user_manager_, so the thread can record a
    // latest version after the client is gone.
    SessionStart start{std::move(join), queue_url_,
                       [manager = user_manager_](const std::string& version) { manager.overwrite_latest_version(version); },
                       current->shared, options_.timings, options_.extra_ca_pem};
    try {
        current->thread.emplace(run_guarded, std::move(start));
    } catch (const std::system_error&) {
        common::fatal("failed to spawn thread");
    }
    return current->session_id;
}

void MatchmakingClient::cancel(std::uint64_t session_id) {
    auto current = session_.lock();
    if (session_id == current->session_id) abandon(*current);
}

// For example, a stored 4 reads as 4 and a stored 9 reads as 0.
std::uint8_t MatchmakingClient::state() {
    auto current = session_.lock();
    const std::uint8_t s = current->shared->state.load();
    return s >= 5 ? 0 : s;
}

bool MatchmakingClient::seat_reserved(std::uint64_t session_id) {
    auto current = session_.lock();
    // A stale id reads false even when that record's flag is set.
    return session_id == current->session_id &&
           current->shared->state.load() == static_cast<std::uint8_t>(MatchmakingState::Queued) &&
           current->shared->seat_reserved.load();
}

std::optional<std::string> MatchmakingClient::take_result_json() {
    auto current = session_.lock();
    auto result = current->shared->result.lock();
    // The result is taken under both locks, session first and then result. It is left empty, so a
    // second call returns nullopt.
    return std::exchange(*result, std::nullopt);
}

std::string MatchmakingClient::error_message() {
    auto current = session_.lock();
    // This returns a copy; the string is empty until a search stores an error.
    return *current->shared->error.lock();
}

}  // namespace matchmaking
