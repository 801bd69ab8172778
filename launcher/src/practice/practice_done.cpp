/*
 * Implements the reader-done channel on one shared block guarded by a mutex. Each sender counts
 * itself in when built and out when destroyed, send adds a message, and the receiver sleeps on the
 * condition variable until a message is pending or no sender remains; the last sender to go wakes
 * it.
 */
#include "launcher/src/practice/practice_done.h"

namespace launcher {

ReaderDoneSender::ReaderDoneSender(std::shared_ptr<detail::DoneChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
}

ReaderDoneSender::~ReaderDoneSender() {
    // A moved-from sender holds no channel and must not count itself out.
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) channel_->changed.notify_all();
}

ReaderDoneSender ReaderDoneSender::clone() const { return ReaderDoneSender(channel_); }

void ReaderDoneSender::send() const {
    std::lock_guard lock(channel_->mutex);
    ++channel_->messages;
    channel_->changed.notify_all();
}

ReaderDoneReceiver::Outcome ReaderDoneReceiver::wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    auto ready = [&] { return channel_->messages > 0 || channel_->senders == 0; };
    auto now = std::chrono::steady_clock::now();
    // Keeps now + timeout from overflowing; such a timeout waits with no deadline.
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
        channel_->changed.wait(lock, ready);
    } else if (!channel_->changed.wait_until(lock, now + timeout, ready)) {
        return Outcome::Timeout;
    }
    if (channel_->messages > 0) {
        --channel_->messages;
        return Outcome::Message;
    }
    return Outcome::Closed;
}

std::pair<ReaderDoneSender, ReaderDoneReceiver> make_reader_done_channel() {
    auto channel = std::make_shared<detail::DoneChannel>();
    return {ReaderDoneSender(channel), ReaderDoneReceiver(channel)};
}

}  // namespace launcher
