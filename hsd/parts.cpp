#include "hsd/parts.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cores.h"

namespace hsd {
namespace {

// The archive pool: threads that run parts, made when a part finds none free, at most one fewer
// than the parts (the caller runs one itself), never ended. A forked child has none of them, nor
// the parts its parent's calls had queued (their callers do not exist there): it starts empty and
// makes its own threads when it needs them. The mutex is held only to queue or pick a part.
//
// At a fork every pool thread is either inside a part or waiting under the mutex, never starting
// and never allocating or freeing for the pool itself: the queue changes only under the mutex, a
// queued part is small enough to need no storage of its own, and the fork waits for threads being
// made to reach the mutex. A thread's start frees memory, and an allocator without a fork handler
// of its own (the sanitizers') leaves a lock held at the fork held for good in the child.
class PartsPool {
public:
    PartsPool() { make_sync(); }

    // Queues `part`, making a thread for it where none is free. Throws where the pool has no
    // thread and cannot make one (the caller runs the part itself then).
    void post(std::function<void()> part) {
        std::unique_lock lock(mutex());
        if (idle_ < queued_.size() + 1 && threads_ < kMostParts - 1) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads_;
                ++idle_;
                ++starting_;
            } catch (const std::system_error&) {
                if (threads_ == 0) throw;  // no thread at all would ever run it
            }
        }
        queued_.push_back(std::move(part));
        changed().notify_one();
    }

    void before_fork() {
        std::unique_lock lock(mutex());
        started().wait(lock, [this] { return starting_ == 0; });
        (void)lock.release();  // held across the fork, given back by the handler after it
    }
    void after_fork_in_parent() { mutex().unlock(); }
    void after_fork_in_child() {
        // The parent's parts would never be waited for here; their threads are gone, and the
        // condition variable records waiters this process does not have. The mutex is this
        // thread's, taken before the fork.
        queued_.clear();
        threads_ = 0;
        idle_ = 0;
        starting_ = 0;
        new (changed_storage_) std::condition_variable;
        new (started_storage_) std::condition_variable;
        mutex().unlock();
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), "GlissoHsdParts");
        std::unique_lock lock(mutex());
        if (--starting_ == 0) started().notify_all();
        for (;;) {
            changed().wait(lock, [this] { return !queued_.empty(); });
            std::function<void()> part = std::move(queued_.front());
            queued_.pop_front();
            --idle_;
            lock.unlock();
            part();  // never throws: run_parts catches a part's exceptions
            part = nullptr;
            lock.lock();
            ++idle_;
        }
    }

    void make_sync() {
        new (mutex_storage_) std::mutex;
        new (changed_storage_) std::condition_variable;
        new (started_storage_) std::condition_variable;
    }
    std::mutex& mutex() { return *std::launder(reinterpret_cast<std::mutex*>(mutex_storage_)); }
    std::condition_variable& changed() {
        return *std::launder(reinterpret_cast<std::condition_variable*>(changed_storage_));
    }
    std::condition_variable& started() {
        return *std::launder(reinterpret_cast<std::condition_variable*>(started_storage_));
    }

    alignas(std::mutex) unsigned char mutex_storage_[sizeof(std::mutex)];
    alignas(std::condition_variable) unsigned char changed_storage_[sizeof(std::condition_variable)];
    alignas(std::condition_variable) unsigned char started_storage_[sizeof(std::condition_variable)];
    std::deque<std::function<void()>> queued_;  // guarded by the mutex, as the counts
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // made, and not yet at the mutex
};

// Never destroyed: a parse on a thread that outlives static destruction may still use it.
PartsPool* g_pool = nullptr;

PartsPool& archive_pool() {
    static const bool made = [] {
        g_pool = new PartsPool;
        ::pthread_atfork([] { g_pool->before_fork(); }, [] { g_pool->after_fork_in_parent(); },
                         [] { g_pool->after_fork_in_child(); });
        return true;
    }();
    (void)made;
    return *g_pool;
}

}  // namespace

std::size_t archive_parts() { return std::min(common::usable_cores(), kMostParts); }

void run_parts(std::size_t parts, bool spread, const std::function<void(std::size_t)>& part) {
    std::vector<std::exception_ptr> failures(parts);
    const auto run = [&](std::size_t k) {
        try {
            part(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    if (!spread || parts <= 1) {
        for (std::size_t k = 0; k < parts; ++k) run(k);
    } else {
        std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
        // One pointer is all a queued part holds, which std::function keeps in place.
        struct Posted {
            const decltype(run)* runs;
            std::latch* done;
            std::size_t k;
        };
        std::vector<Posted> posted(parts, Posted{&run, &done, 0});
        for (std::size_t k = 1; k < parts; ++k) {
            posted[k].k = k;
            try {
                archive_pool().post([posted = &posted[k]] {
                    (*posted->runs)(posted->k);
                    posted->done->count_down();
                });
            } catch (...) {
                // The pool could not take the part (out of memory): the caller runs it itself.
                run(k);
                done.count_down();
            }
        }
        run(0);
        done.wait();
    }
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace hsd
