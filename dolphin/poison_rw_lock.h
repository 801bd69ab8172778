#pragma once
// A read-write lock that owns its data and remembers a writer that failed fatally: a write guard
// destroyed while a `common::Panic` unwinds its thread marks the lock poisoned, and every later
// `read()` or `write()` reports that instead of handing out the data. A reader that fails leaves
// the lock as it was (it cannot have changed the data).

#include <atomic>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace dolphin_logger {

template <class T>
class PoisonRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (owner_) owner_->mutex_.unlock_shared();
        }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonRwLock;
        explicit ReadGuard(PoisonRwLock* owner) : owner_(owner) {}
        PoisonRwLock* owner_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonRwLock;
        explicit WriteGuard(PoisonRwLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonRwLock* owner_;
        int exceptions_;
    };

    PoisonRwLock() = default;
    PoisonRwLock(const PoisonRwLock&) = delete;
    PoisonRwLock& operator=(const PoisonRwLock&) = delete;

    // Nothing when the lock is poisoned. Blocks while a writer holds the lock.
    [[nodiscard]] std::optional<ReadGuard> read() {
        mutex_.lock_shared();
        // The flag only changes under the exclusive lock, so reading it under the shared one is exact.
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock_shared();
            return std::nullopt;
        }
        return ReadGuard(this);
    }

    // Nothing when the lock is poisoned. Blocks while readers or a writer hold the lock.
    [[nodiscard]] std::optional<WriteGuard> write() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock();
            return std::nullopt;
        }
        return WriteGuard(this);
    }

private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace dolphin_logger
