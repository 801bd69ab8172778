#include "game-reporter/wind_down.h"

namespace game_reporter {

void WindDown::begin() {
    {
        std::lock_guard lock(mutex_);
        if (!deadline_) deadline_ = Clock::now() + request_limit_;
    }
    woken_.notify_all();
}

bool WindDown::begun() const {
    std::lock_guard lock(mutex_);
    return deadline_.has_value();
}

std::chrono::milliseconds WindDown::request_limit() const {
    std::lock_guard lock(mutex_);
    if (!deadline_) return request_limit_;
    const auto left = std::chrono::floor<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return left > std::chrono::milliseconds(0) ? left : std::chrono::milliseconds(0);
}

void WindDown::pause(std::chrono::milliseconds pause) const {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, pause, [&] { return deadline_.has_value(); });
}

glisso_hq_api::GraphQLError out_of_time_error() {
    return glisso_hq_api::GraphQLError{glisso_hq_api::GraphQLError::Request{glisso_hq_api::HttpError{
        glisso_hq_api::HttpError::Transport{glisso_hq_api::TransportKind::Timeout, kOutOfTime}}}};
}

}  // namespace game_reporter
