#pragma once
// The reporter's time limits at shutdown. Once `begin()` is called (device destroy), back-off
// pauses end at once and every report still queued gets one more try, each request with the full
// request limit, so a slow service that answers still gets every report. Only once a request of
// one kind has failed by time-out during the wind-down do the later requests of that kind go
// unmade: a stalled service will not answer the next one either. Destroy therefore waits at most
// about one request limit per report against a slow service, and about one request limit in all
// (per kind) against a stalled one.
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

    explicit WindDown(std::chrono::milliseconds request_limit) : request_limit_(request_limit) {}

    void begin();
    [[nodiscard]] bool begun() const;

    // The time-out the next request to `peer` may use: the request limit, or zero (make no
    // request) once the wind-down began and a request to that peer has timed out since.
    [[nodiscard]] std::chrono::milliseconds request_limit(Peer peer = Peer::Service) const;

    // Tells of a request to `peer` that ended by its time-out.
    void timed_out(Peer peer);

    // Sleeps for `pause`, or less when the wind-down begins meanwhile.
    void pause(std::chrono::milliseconds pause) const;

private:
    const std::chrono::milliseconds request_limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    bool begun_ = false;
    bool service_stalled_ = false;
    bool storage_stalled_ = false;
};

// Why a request was not made: the device is shutting down and the peer stalled.
inline constexpr const char* kOutOfTime =
    "the device is shutting down and the last request already timed out; not waiting again";
// The same as the failure of a request that timed out.
[[nodiscard]] glisso_hq_api::GraphQLError out_of_time_error();
// Whether `error` is a request that ended by its time-out (or was not made for that reason).
[[nodiscard]] bool is_timeout(const glisso_hq_api::GraphQLError& error);
[[nodiscard]] bool is_timeout(const glisso_hq_api::HttpError& error);

}  // namespace game_reporter
