#pragma once
// The launcher's async runtime (command tasks) and its blocking pool (unpacking, hashing).
// Both are Asio thread pools that live for the whole process and are never destroyed.

#include <functional>
#include <future>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace launcher {

boost::asio::thread_pool& async_runtime();
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the async runtime; nothing waits for it.
template <class F>
void spawn_task(F&& f) {
    boost::asio::post(async_runtime(), std::forward<F>(f));
}

// Runs `f` on the blocking pool and waits for its result (called from a runtime task).
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
    auto result = task.get_future();
    boost::asio::post(blocking_pool(), [&task] { task(); });
    return result.get();
}

}  // namespace launcher
