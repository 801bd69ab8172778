#include "launcher/src/app/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>

namespace launcher {
namespace {

// A pool whose threads carry a name (for debuggers and the OS); the threads are detached and the
// pool is leaked, so neither is ever torn down while a task might still run.
boost::asio::thread_pool* make_pool(std::size_t threads, const char* name) {
    auto* pool = new boost::asio::thread_pool(0);
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread([pool, name] {
            pthread_setname_np(pthread_self(), name);
            pool->attach();
        }).detach();
    }
    return pool;
}

std::size_t cores() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

boost::asio::thread_pool& async_runtime() {
    static boost::asio::thread_pool* pool = make_pool(cores(), "launcher-async");
    return *pool;
}

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool* pool = make_pool(std::max<std::size_t>(4, cores()), "launcher-block");
    return *pool;
}

}  // namespace launcher
