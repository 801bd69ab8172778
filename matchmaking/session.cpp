#include "matchmaking/session.h"

#include <source_location>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dolphin/log.h"

namespace matchmaking {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFailedToConnect = "Failed to connect to mm server";
constexpr const char* kLostConnection = "Lost connection to the mm server";
constexpr const char* kFailedToJoin = "Failed to join mm queue";
constexpr const char* kServiceError = "Received an error from the mm server";

// Every line of the session: target GLISSO_EXT_ONLINE, one field `message`, and the file and line
// of the statement that logs (not of this helper, or every line would point here).
template <class... Args>
void log_line(logging::Level level, std::source_location where, fmt::format_string<Args...> format,
              const Args&... args) {
    if (!logging::has_subscriber()) return;
    const std::string text = "[Matchmaking] " + fmt::vformat(format, fmt::make_format_args(args...));
    const auto field = logging::display("message", text);
    const logging::Site site(logging::GLISSO_EXT_ONLINE, where);
    switch (level) {
    case logging::Level::Error: logging::error(site, field); break;
    case logging::Level::Warn: logging::warn(site, field); break;
    case logging::Level::Info: logging::info(site, field); break;
    default: logging::debug(site, field); break;
    }
}
#define MM_LOG(level, ...) log_line(logging::Level::level, std::source_location::current(), __VA_ARGS__)

struct Connected {};
struct Cancelled {};
struct AttemptFailed {
    std::string text;
};
using Attempt = std::variant<Connected, Cancelled, AttemptFailed>;

// Where the read loop leaves off.
enum class Next {
    Continue,   // keep reading
    Reconnect,  // the connection is gone and a new attempt follows
    End,        // the session is over (its state is stored)
};

class Session {
public:
    explicit Session(SessionStart start)
        : start_(std::move(start)),
          shared_(*start_.shared),
          timings_(start_.timings),
          connection_(timings_.connection, start_.extra_ca_pem) {}

    void run() {
        if (cancelled()) return end_idle();
        while (true) {
            Attempt attempt = connect_attempt();
            if (std::holds_alternative<Cancelled>(attempt)) return end_idle();
            if (auto* failed = std::get_if<AttemptFailed>(&attempt)) {
                MM_LOG(Warn, "Connect failed: {}", failed->text);
                ++attempts_;
                if (out_of_attempts()) return give_up();
                if (!wait_before_retry()) return end_idle();
                continue;
            }
            if (run_connection() == Next::End) return;
        }
    }

private:
    [[nodiscard]] bool cancelled() const { return shared_.cancel.load(); }
    void end_idle() { shared_.store_state(MatchmakingState::Idle); }

    [[nodiscard]] bool out_of_attempts() const {
        if (resume_deadline_) return Clock::now() >= *resume_deadline_;
        return attempts_ >= timings_.max_attempts;
    }
    void give_up() { fail_session(shared_, ticket_ ? kLostConnection : kFailedToConnect); }

    // Waits out the pause before the next attempt; false when a cancel came (state not yet stored).
    bool wait_before_retry() {
        const auto begin = Clock::now();
        while (true) {
            if (cancelled()) return false;
            const auto waited = Clock::now() - begin;
            if (waited >= timings_.retry_wait) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(timings_.cancel_poll, timings_.retry_wait - waited));
        }
        return !cancelled();
    }

    Attempt connect_attempt() {
        auto url = parse_queue_url(start_.queue_url);
        if (!url) return AttemptFailed{url.error()};
        const std::uint16_t port = url->effective_port();
        auto addresses = connection_.resolve(url->host, port);
        if (!addresses) return AttemptFailed{fmt::format("resolving {}: {}", url->host, addresses.error().text())};
        if (addresses->empty()) return AttemptFailed{"no IPv4 address for " + url->host};
        std::string last_failure;
        for (const Ipv4Endpoint& address : *addresses) {
            if (cancelled()) return Cancelled{};
            auto connected = connection_.connect(address);
            if (!connected) {
                last_failure = fmt::format("connecting to {}: {}", address.text(), connected.error().text());
                continue;
            }
            auto handshake = connection_.handshake(*url);
            if (!handshake) return AttemptFailed{handshake.error().text()};
            return Connected{};
        }
        return AttemptFailed{last_failure};
    }

    // From the first message to the end of this connection.
    Next run_connection() {
        const std::string first = ticket_ ? write_message(ResumeMessage{ticket_->first, ticket_->second})
                                          : write_message(start_.join);
        if (auto sent = connection_.send_text(first); !sent) {
            MM_LOG(Warn, "Failed to send first message: {}", sent.error().text());
            connection_.close();
            // A connection that takes no message counts as a failed attempt, so a service that
            // always refuses the first message cannot keep the search going for ever.
            ++attempts_;
            if (out_of_attempts()) {
                give_up();
                return Next::End;
            }
            if (!wait_before_retry()) {
                end_idle();
                return Next::End;
            }
            connection_.drop();
            return Next::Reconnect;
        }
        connected_at_ = last_received_ = Clock::now();
        acknowledged_ = false;
        pinged_ = false;

        while (true) {
            if (cancelled()) return cancel_connected();
            const ReadEvent event = connection_.read(timings_.read_limit);
            bool lost = false;
            switch (event.kind) {
            case ReadEvent::Kind::Text:
                last_received_ = Clock::now();
                pinged_ = false;
                if (handle_text(event.payload) == Next::End) return Next::End;
                break;
            case ReadEvent::Kind::Close:
                MM_LOG(Info, "Server closed connection: {}", event.payload);
                lost = true;
                break;
            case ReadEvent::Kind::Other:
                last_received_ = Clock::now();
                pinged_ = false;
                break;
            case ReadEvent::Kind::Idle:
                break;
            case ReadEvent::Kind::Error:
                MM_LOG(Warn, "Read failed: {}", event.payload);
                lost = true;
                break;
            }
            if (lost) return connection_lost();

            const auto now = Clock::now();
            if (!acknowledged_ && now - connected_at_ >= timings_.ack_limit) {
                MM_LOG(Warn, "Service did not acknowledge the connection in time");
                if (!ticket_) {
                    // The failure is the caller's to see at the limit, not after the goodbye.
                    fail_session(shared_, kFailedToJoin);
                    connection_.close();
                    return Next::End;
                }
                connection_.close();
                return resume();
            }
            const auto silence = now - last_received_;
            if (silence >= timings_.lost_after) {
                MM_LOG(Warn, "Nothing from the service for {}, connection lost", format_seconds(silence));
                connection_.close();
                return connection_lost();
            }
            if (silence >= timings_.ping_after && !pinged_) {
                (void)connection_.send_text(write_message(TypeOnlyMessage{"ping"}));
                pinged_ = true;
            }
        }
    }

    Next handle_text(const std::string& frame) {
        auto envelope = read_envelope(frame);
        if (!envelope) {
            MM_LOG(Warn, "Ignoring malformed message: {}", envelope.error().text);
            return Next::Continue;
        }
        const std::string& type = envelope->type;
        if (type == "joined") {
            if (auto joined = read_joined(frame)) {
                MM_LOG(Info, "Ticket {} accepted", joined->ticket_id);
                ticket_ = std::make_pair(std::move(joined->ticket_id), std::move(joined->token));
                acknowledged_ = true;
                resume_deadline_.reset();
                shared_.store_state(MatchmakingState::Queued);
            }
        } else if (type == "status") {
            if (auto status = read_status(frame)) {
                MM_LOG(Debug, "In queue for {:.1f}s", status->seconds_in_queue);
                const bool before = shared_.seat_reserved.exchange(status->seat_reserved);
                if (before != status->seat_reserved) MM_LOG(Info, "Seat reserved: {}", status->seat_reserved);
            }
        } else if (type == "match") {
            if (auto summary = read_match_summary(frame)) {
                MM_LOG(Info, "Match found: {} (host: {})", summary->match_id, summary->is_host);
            } else {
                MM_LOG(Warn, "Match message unreadable: {}", summary.error().text);
            }
            *shared_.result.lock() = frame;
            shared_.store_state(MatchmakingState::MatchFound);
            connection_.close();
            return Next::End;
        } else if (type == "error") {
            std::string failure = kServiceError;
            if (auto error = read_error_message(frame)) {
                if (!error->latest_version.empty() && start_.overwrite_latest_version)
                    start_.overwrite_latest_version(error->latest_version);
                failure = std::move(error->error);
            }
            fail_session(shared_, failure);
            connection_.close();
            return Next::End;
        }
        return Next::Continue;
    }

    Next connection_lost() {
        if (!ticket_) {
            fail_session(shared_, kLostConnection);
            return Next::End;
        }
        return resume();
    }

    Next resume() {
        if (!resume_deadline_) {
            resume_deadline_ = Clock::now() + timings_.resume_window;
        } else if (Clock::now() >= *resume_deadline_) {
            fail_session(shared_, kLostConnection);
            return Next::End;
        }
        MM_LOG(Warn, "Connection lost, resuming ticket");
        if (!wait_before_retry()) {
            end_idle();
            return Next::End;
        }
        connection_.drop();
        attempts_ = 0;
        return Next::Reconnect;
    }

    Next cancel_connected() {
        (void)connection_.send_text(write_message(TypeOnlyMessage{"cancel"}));
        // Idle is stored before the goodbye: a server that does not answer it must not hold the
        // cancel back.
        end_idle();
        connection_.close();
        return Next::End;
    }

    SessionStart start_;
    SessionShared& shared_;
    const SessionTimings timings_;
    QueueConnection connection_;

    std::optional<std::pair<std::string, std::string>> ticket_;  // (ticket id, token)
    std::optional<Clock::time_point> resume_deadline_;
    int attempts_ = 0;
    bool acknowledged_ = false;
    Clock::time_point connected_at_;
    Clock::time_point last_received_;
    bool pinged_ = false;
};

}  // namespace

void fail_session(SessionShared& shared, const std::string& text) {
    MM_LOG(Error, "{}", text);
    *shared.error.lock() = text;
    shared.store_state(MatchmakingState::Failed);
}

void matchmaking_thread_main(SessionStart start) {
    // The shares of the record and of the user manager live in `start` until the session ends.
    Session session(std::move(start));
    session.run();
}

std::string format_seconds(std::chrono::nanoseconds duration) {
    const auto count = duration.count() < 0 ? 0 : duration.count();
    const long long seconds = count / 1'000'000'000;
    long long nanos = count % 1'000'000'000;
    if (nanos == 0) return fmt::format("{}s", seconds);
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", seconds, fraction);
}

}  // namespace matchmaking
