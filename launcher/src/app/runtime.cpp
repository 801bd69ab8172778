#include "launcher/src/app/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>

namespace launcher {
namespace {

std::size_t cores() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

ElasticPool& ElasticPool::create(std::size_t base_threads, const char* name, std::size_t max_threads) {
    auto* pool = new ElasticPool(name, std::max<std::size_t>(1, max_threads));
    std::lock_guard lock(pool->lock_);
    while (pool->threads_ < std::min(base_threads, pool->max_threads_)) pool->add_thread();
    return *pool;
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(lock_);
    return threads_;
}

void ElasticPool::add_thread() {
    ++threads_;
    std::thread([this] {
        pthread_setname_np(pthread_self(), name_);
        pool_.attach();
    }).detach();
}

// Every thread runs one task at a time, so while no more tasks are outstanding than there are
// threads, each queued task has a thread that is idle or about to be.
void ElasticPool::reserve() {
    std::lock_guard lock(lock_);
    ++outstanding_;
    if (outstanding_ > threads_ && threads_ < max_threads_) add_thread();
}

void ElasticPool::release() {
    std::lock_guard lock(lock_);
    --outstanding_;
}

ElasticPool& async_runtime() {
    static ElasticPool& pool = ElasticPool::create(cores(), "launcher-async");
    return pool;
}

ElasticPool& blocking_pool() {
    static ElasticPool& pool = ElasticPool::create(std::max<std::size_t>(4, cores()), "launcher-block");
    return pool;
}

}  // namespace launcher
