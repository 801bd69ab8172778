#include "launcher/src/app/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/detached_thread.h"
#include <openssl/crypto.h>

namespace launcher {
namespace {

std::size_t cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// The pools' threads, like the launcher's other detached workers, are never joined: when the
// process ends one may still be hashing a disc image, unpacking or downloading over TLS. The exit
// handler libcrypto registers at its first use would free its tables under them, so libcrypto is
// started here, while the program's statics are initialised and before anything else can have
// started it, without that handler (the system takes everything back at the end anyway). The
// launcher's own process-wide objects are leaked for the same reason.
[[maybe_unused]] const bool libcrypto_outlives_the_workers = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

ElasticPool& ElasticPool::create(std::size_t base_threads, const char* name, std::size_t max_threads) {
    auto* pool = new ElasticPool(name, std::max<std::size_t>(1, max_threads));
    std::lock_guard lock(pool->lock_);
    // Threads the system refuses now are made later, when tasks need them.
    while (pool->threads_ < std::min(base_threads, pool->max_threads_))
        if (!pool->add_thread()) break;
    return *pool;
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(lock_);
    return threads_;
}

common::Result<void> ElasticPool::add_thread() {
    // Out of threads or address space: the count stays that of the threads that run, and the
    // refusal keeps the system's code, so the caller words it as the shortage it is.
    TRY_VOID(common::start_detached_thread([this] {
        pthread_setname_np(pthread_self(), name_);
        pool_.attach();
    }));
    ++threads_;
    return {};
}

// Every thread runs one task at a time, so while no more tasks are outstanding than there are
// threads, each queued task has a thread that is idle or about to be. Past that a task would
// wait for a thread to finish whatever it does, which may be a dialog left open for hours.
common::Result<void> ElasticPool::reserve() {
    std::lock_guard lock(lock_);
    if (outstanding_ >= threads_) {
        if (threads_ >= max_threads_)
            return std::unexpected(common::Error(
                fmt::format("too many tasks in flight ({}): try again when some have finished", max_threads_)));
        TRY_VOID(add_thread());
    }
    ++outstanding_;
    return {};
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
