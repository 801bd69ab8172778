/*
 * Keeps the shared shutdown state of WindDown under one mutex. `begin()` fixes the deadline and
 * wakes every thread in `pause()`. `request_limit()` and `refusal()` read that state to size or
 * refuse the next request to a peer, and `timed_out()` marks a peer stalled only after `begin()`.
 * A refused request is turned into an error shaped like a transport time-out, so `is_timeout`
 * counts it the same as a request that really timed out.
 */
#include "game-reporter/wind_down.h"

#include <algorithm>

namespace game_reporter {

void WindDown::begin() {
    {
        std::lock_guard lock(mutex_);
        // Only the first call sets the deadline, so calling `begin()` again never pushes it later.
        if (!begun_) deadline_ = Clock::now() + wind_down_limit_;
        begun_ = true;
    }
    // Notified after the lock is released; waiters re-check `begun_` under the mutex, so none
    // misses the wake.
    woken_.notify_all();
}

bool WindDown::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

std::chrono::milliseconds WindDown::request_limit(Peer peer) const {
    std::lock_guard lock(mutex_);
    if (!begun_) return request_limit_;
    const bool stalled = peer == Peer::Service ? service_stalled_ : storage_stalled_;
    if (stalled) return std::chrono::milliseconds(0);
    // Rounded down: a request never runs past the deadline.
    const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline_ - Clock::now());
    // With a 5000 ms limit: 3200.7 ms left gives 3200 ms, 7000 ms left gives 5000 ms, and a passed
    // deadline gives a negative value, clamped to 0.
    return std::clamp(left, std::chrono::milliseconds(0), request_limit_);
}

const char* WindDown::refusal(Peer peer) const {
    std::lock_guard lock(mutex_);
    const bool stalled = peer == Peer::Service ? service_stalled_ : storage_stalled_;
    return begun_ && stalled ? kPeerStalled : kWindDownOver;
}

void WindDown::timed_out(Peer peer) {
    std::lock_guard lock(mutex_);
    // A time-out before the wind-down says nothing about the service's state at shutdown.
    if (!begun_) return;
    (peer == Peer::Service ? service_stalled_ : storage_stalled_) = true;
}

void WindDown::pause(std::chrono::milliseconds pause) const {
    std::unique_lock lock(mutex_);
    // The predicate returns at once if `begin()` already ran and guards against spurious wakeups.
    woken_.wait_for(lock, pause, [&] { return begun_; });
}

glisso_hq_api::GraphQLError out_of_time_error(const char* why) {
    return glisso_hq_api::GraphQLError{glisso_hq_api::GraphQLError::Request{
        glisso_hq_api::HttpError{glisso_hq_api::HttpError::Transport{glisso_hq_api::TransportKind::Timeout, why}}}};
}

bool is_timeout(const glisso_hq_api::HttpError& error) {
    const auto* transport = error.transport();
    return transport && transport->kind == glisso_hq_api::TransportKind::Timeout;
}

bool is_timeout(const glisso_hq_api::GraphQLError& error) {
    // Only a Request cause carries an HttpError; any other cause counts as no time-out.
    const auto* request = std::get_if<glisso_hq_api::GraphQLError::Request>(&error.cause);
    return request && is_timeout(request->error);
}

}  // namespace game_reporter
