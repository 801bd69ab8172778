#pragma once
// The reporter's time limits at shutdown. Once `begin()` is called (device destroy), back-off
// pauses end at once, every report still queued gets one more try, and every request the
// reporter still makes (game reports, match-status reports, replay uploads) shares one deadline:
// `begin()` plus the wind-down limit, two request limits unless a test says otherwise. Each
// request's time-out is the request limit or what is left until the deadline, whichever is less;
// a request that would start after the deadline is not made, and its report is given up with the
// usual lines. Two request limits leave room for a request already in flight when shutdown begins
// (it keeps the limit it started with) and then one full request limit for the final tries, which
// go side by side.
//
// Besides, once a request of one kind has failed by time-out during the wind-down, the later
// requests of that kind go unmade: a stalled peer will not answer the next one either, so a
// stalled service costs one request limit, not the whole deadline.
//
// Kinds: the service (game and match-status reports) and the storage behind upload addresses,
// which is another host and may stall on its own.
//
// Threads: any thread; `begin()` wakes every pause.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "glisso-hq-api/graphql.h"

namespace game_reporter {

class WindDown {
public:
    enum class Peer { Service, Storage };
    using Clock = std::chrono::steady_clock;

    // `wind_down_limit`: how long after `begin()` requests may still run.
    WindDown(std::chrono::milliseconds request_limit, std::chrono::milliseconds wind_down_limit)
        : request_limit_(request_limit), wind_down_limit_(wind_down_limit) {}

    void begin();
    [[nodiscard]] bool begun() const;

    // The time-out the next request to `peer` may use: the request limit before the wind-down;
    // after it began, the request limit or the time left until the deadline, whichever is less, or
    // zero (make no request) once the deadline has passed or a request to that peer timed out.
    [[nodiscard]] std::chrono::milliseconds request_limit(Peer peer = Peer::Service) const;

    // Why `request_limit(peer)` is zero: one of the two texts below.
    [[nodiscard]] const char* refusal(Peer peer = Peer::Service) const;

    // Tells of a request to `peer` that ended by its time-out.
    void timed_out(Peer peer);

    // Sleeps for `pause`, or less when the wind-down begins meanwhile.
    void pause(std::chrono::milliseconds pause) const;

private:
    const std::chrono::milliseconds request_limit_;
    const std::chrono::milliseconds wind_down_limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    bool begun_ = false;
    Clock::time_point deadline_{};
    bool service_stalled_ = false;
    bool storage_stalled_ = false;
};

// Why a request was not made: the device is shutting down and the peer stalled, or the
// wind-down's deadline has passed.
inline constexpr const char* kPeerStalled =
    "the device is shutting down and the last request already timed out; not waiting again";
inline constexpr const char* kWindDownOver = "the device is shutting down and its time for sending is over";
// A request that was not made for `why`, in the form of the failure of a request that timed out.
[[nodiscard]] glisso_hq_api::GraphQLError out_of_time_error(const char* why);
// Whether `error` is a request that ended by its time-out (or was not made for that reason).
[[nodiscard]] bool is_timeout(const glisso_hq_api::GraphQLError& error);
[[nodiscard]] bool is_timeout(const glisso_hq_api::HttpError& error);

}  // namespace game_reporter
