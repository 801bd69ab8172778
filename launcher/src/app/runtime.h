#pragma once
// The launcher's async runtime (command tasks) and its blocking pool (dialogs, hashing, unpacking,
// downloads). Both are elastic Asio thread pools that live for the whole process and are never
// destroyed: a task posted while every thread is taken gets a thread of its own, so a long task
// (a file dialog, the hash of a disc image, an HTTP request) never makes a short one wait,
// however many long ones are in flight and however few cores the machine has.
//
// A task that cannot get a thread is refused, never queued out of sight: when every one of the
// pool's threads is busy, or when the system refuses another thread, posting it fails with a
// text that says so, and the caller answers with that text.

#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"

namespace launcher {

class ElasticPool {
public:
    // Far beyond what one page can keep busy; past it, tasks are refused instead of adding
    // threads, so a flood of calls cannot exhaust the process's threads.
    static constexpr std::size_t kMaxThreads = 512;

    // Leaked on purpose: its detached threads use it until the process ends.
    static ElasticPool& create(std::size_t base_threads, const char* name, std::size_t max_threads = kMaxThreads);

    // Runs `f` on a thread of the pool. Fails, leaving `f` untouched, when no thread can take it.
    template <class F>
    [[nodiscard]] common::Result<void> post(F&& f) {
        TRY_VOID(reserve());
        boost::asio::post(pool_, [this, f = std::forward<F>(f)]() mutable {
            const Finished finished{this};
            f();
        });
        return {};
    }

    [[nodiscard]] std::size_t threads() const;

private:
    struct Finished {
        ElasticPool* pool;
        ~Finished() { pool->release(); }
    };

    ElasticPool(const char* name, std::size_t max_threads) : name_(name), max_threads_(max_threads) {}
    [[nodiscard]] common::Result<void> add_thread();  // called with lock_ held
    [[nodiscard]] common::Result<void> reserve();
    void release();

    boost::asio::thread_pool pool_{0};
    const char* name_;
    const std::size_t max_threads_;
    mutable std::mutex lock_;
    std::size_t threads_ = 0;
    std::size_t outstanding_ = 0;  // tasks posted and not yet finished
};

ElasticPool& async_runtime();
ElasticPool& blocking_pool();

// Runs `f` on the async runtime; nothing waits for it. Fails as ElasticPool::post does.
template <class F>
[[nodiscard]] common::Result<void> spawn_task(F&& f) {
    return async_runtime().post(std::forward<F>(f));
}

// Thrown by run_blocking when the blocking pool refuses the task; what() is the pool's text, and
// error() the refusal with the system's code when the system refused a thread.
class TaskRefused : public std::runtime_error {
public:
    explicit TaskRefused(common::Error error) : std::runtime_error(error.text()), error_(std::move(error)) {}
    [[nodiscard]] const common::Error& error() const { return error_; }

private:
    common::Error error_;
};

// Runs `f` on the blocking pool and waits for its result (called from a runtime task). When the
// pool refuses the task, throws TaskRefused.
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
    auto result = task.get_future();
    if (auto posted = blocking_pool().post([&task] { task(); }); !posted)
        throw TaskRefused(posted.error());
    return result.get();
}

}  // namespace launcher
