#pragma once
// The sign-in's code queue: unbounded, many senders (one per callback connection), one
// receiver (the waiting sign-in). Once the receiver is gone, sent codes are dropped. Every
// operation may be called from any thread.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace launcher::online {

class CodeQueue {
    struct Shared {
        std::mutex mutex;
        std::deque<std::string> codes;
        bool open = true;
    };

public:
    class Sender {
    public:
        // Queues the code; false (and the code dropped) when the receiver is gone.
        bool send(std::string code) const {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->open) return false;
            shared_->codes.push_back(std::move(code));
            return true;
        }

    private:
        friend class CodeQueue;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        std::shared_ptr<Shared> shared_;
    };

    CodeQueue() : shared_(std::make_shared<Shared>()) {}
    CodeQueue(const CodeQueue&) = delete;
    CodeQueue& operator=(const CodeQueue&) = delete;
    ~CodeQueue() { close(); }

    [[nodiscard]] Sender sender() const { return Sender(shared_); }
    // The oldest queued code, if any.
    [[nodiscard]] std::optional<std::string> try_take() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->codes.empty()) return std::nullopt;
        auto code = std::move(shared_->codes.front());
        shared_->codes.pop_front();
        return code;
    }
    // Drops the receiving end: queued and later codes are discarded.
    void close() {
        std::lock_guard lock(shared_->mutex);
        shared_->open = false;
        shared_->codes.clear();
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace launcher::online
