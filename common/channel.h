#pragma once
// An unbounded message channel with one sending and one receiving end. Sending never blocks;
// receiving waits for the next message and reports when no sender is left. A send after the
// receiving end is gone fails with "sending on a closed channel".

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

struct SendError {
    static constexpr const char* text = "sending on a closed channel";
};

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        bool sender_alive = true;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_alive = false;
            }
            state_->ready.notify_all();
        }
        // Fails only when the receiving end is gone; the message is dropped then.
        [[nodiscard]] bool send(T message) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(message));
            }
            state_->ready.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::deque<T> dropped;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        // The next message in sending order; nothing once the queue is empty and the sender gone.
        [[nodiscard]] std::optional<T> recv() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
            if (state_->queue.empty()) return std::nullopt;
            T message = std::move(state_->queue.front());
            state_->queue.pop_front();
            return message;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace common
