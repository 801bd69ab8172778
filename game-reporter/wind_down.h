#pragma once
// The reporter's time limit at shutdown. Once `begin()` is called (device destroy), every request
// the reporter's threads still make shares one budget of the request limit, counted from that
// moment, and back-off pauses end at once; so destroy never waits on the network for longer than
// one request limit, however many reports are still queued.
//
// Threads: any thread; `begin()` wakes every pause.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "glisso-hq-api/graphql.h"

namespace game_reporter {

class WindDown {
public:
    using Clock = std::chrono::steady_clock;

    explicit WindDown(std::chrono::milliseconds request_limit) : request_limit_(request_limit) {}

    void begin();
    [[nodiscard]] bool begun() const;

    // The time-out the next request may use: the request limit, or once the wind-down began what is
    // left of its budget (zero: make no request).
    [[nodiscard]] std::chrono::milliseconds request_limit() const;

    // Sleeps for `pause`, or less when the wind-down begins meanwhile.
    void pause(std::chrono::milliseconds pause) const;

private:
    const std::chrono::milliseconds request_limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    std::optional<Clock::time_point> deadline_;
};

// Why a request was not made: the wind-down's budget is used up.
inline constexpr const char* kOutOfTime = "the device is shutting down and its time for requests is used up";
// The same as the failure of a request that timed out.
[[nodiscard]] glisso_hq_api::GraphQLError out_of_time_error();

}  // namespace game_reporter
