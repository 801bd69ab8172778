#pragma once
// A mutex that owns its data and remembers a holder that failed fatally. A guard destroyed
// while a `Panic` unwinds its thread marks the lock poisoned; taking a poisoned lock with
// `lock()` is itself a fatal error, and `try_lock_unpoisoned()` reports it instead (the log
// uses that: it must never fail; it also spins briefly before sleeping, as its holders keep the
// lock only for one write).

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fatal.h"

namespace common {

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->held_.store(false, std::memory_order_relaxed);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        int exceptions_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Fatal error "poisoned lock: another task failed inside" when a holder failed.
    [[nodiscard]] Guard lock(std::source_location where = std::source_location::current()) {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            fatal("called `Result::unwrap()` on an `Err` value: PoisonError { .. }", where);
        }
        held_.store(true, std::memory_order_relaxed);
        return Guard(this);
    }

    // The guard, or nothing when the lock is poisoned.
    [[nodiscard]] std::optional<Guard> try_lock_unpoisoned() {
        lock_briefly_spinning();
        if (poisoned_) {
            mutex_.unlock();
            return std::nullopt;
        }
        held_.store(true, std::memory_order_relaxed);
        return Guard(this);
    }

    [[nodiscard]] bool is_poisoned() {
        std::lock_guard g(mutex_);
        return poisoned_;
    }

private:
    // Locks held for a few microseconds (a log line's write) are cheaper to wait for by spinning
    // than by sleeping in the kernel and being woken again: with eight writers a waiter's turn
    // comes within a few tens of microseconds. The spin only reads `held_` until the lock looks
    // free, so waiters do not keep taking the holder's cache line away while it works.
    void lock_briefly_spinning() {
        using Clock = std::chrono::steady_clock;
        constexpr auto kSpinFor = std::chrono::microseconds(50);
        const auto until = Clock::now() + kSpinFor;
        for (unsigned i = 1;; ++i) {
            if (!held_.load(std::memory_order_relaxed) && mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && Clock::now() >= until) break;
        }
        mutex_.lock();
    }

    std::mutex mutex_;
    // Set while a guard holds the lock; only a hint for the spinning above.
    std::atomic<bool> held_{false};
    bool poisoned_ = false;
    T value_{};
};

}  // namespace common
