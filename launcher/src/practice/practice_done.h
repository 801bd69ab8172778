#pragma once
// The reader-done channel of one practice run: each output reader holds a sender and sends one
// message when it ends; the monitor holds the receiver and waits for the readers with a
// deadline. The channel closes when every sender is gone. Unbounded: a send never blocks.
//
// Threads: senders and the receiver may live on different threads; each object itself belongs
// to one thread at a time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace launcher {

namespace detail {
struct DoneChannel {
    std::mutex mutex;
    std::condition_variable changed;
    int messages = 0;
    int senders = 0;
};
}  // namespace detail

class ReaderDoneReceiver;

class ReaderDoneSender {
public:
    ReaderDoneSender(ReaderDoneSender&& other) noexcept : channel_(std::move(other.channel_)) {}
    ReaderDoneSender& operator=(ReaderDoneSender&&) = delete;
    ReaderDoneSender(const ReaderDoneSender&) = delete;
    ReaderDoneSender& operator=(const ReaderDoneSender&) = delete;
    ~ReaderDoneSender();

    // Another sender on the same channel.
    [[nodiscard]] ReaderDoneSender clone() const;
    void send() const;

private:
    friend std::pair<ReaderDoneSender, ReaderDoneReceiver> make_reader_done_channel();
    explicit ReaderDoneSender(std::shared_ptr<detail::DoneChannel> channel);
    std::shared_ptr<detail::DoneChannel> channel_;
};

class ReaderDoneReceiver {
public:
    enum class Outcome { Message, Timeout, Closed };

    // Takes one message, waiting at most `timeout`. A timeout too large to form a deadline
    // waits without one. Messages sent before the channel closed are still received.
    [[nodiscard]] Outcome wait_for(std::chrono::nanoseconds timeout);

private:
    friend std::pair<ReaderDoneSender, ReaderDoneReceiver> make_reader_done_channel();
    explicit ReaderDoneReceiver(std::shared_ptr<detail::DoneChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::DoneChannel> channel_;
};

[[nodiscard]] std::pair<ReaderDoneSender, ReaderDoneReceiver> make_reader_done_channel();

}  // namespace launcher
