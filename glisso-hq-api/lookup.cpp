/*
 * Runs each host:port name lookup on a detached library thread and lets every caller wait for it
 * only until that caller's own deadline. One shared Lookup record per key sits in running_ under
 * mutex_, and every caller asking for that key while it runs gets the same record. The lookup
 * thread stores the answer, removes the key and wakes all waiters while holding the same mutex.
 * The next call for that key then starts a fresh lookup.
 */
#include "glisso-hq-api/lookup.h"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "dolphin/library_thread.h"

namespace glisso_hq_api {

struct LookupTable::Lookup {
    std::condition_variable done_changed;  // waited on under the table's mutex
    std::optional<Addresses> result;
};

std::shared_ptr<LookupTable> LookupTable::create(SystemResolver resolver) {
    // An empty resolver is replaced here, so the lookup thread can always call resolver_.
    if (!resolver) resolver = system_resolve;
    return std::shared_ptr<LookupTable>(new LookupTable(std::move(resolver)));
}

std::optional<Addresses> LookupTable::resolve(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline) {
    const std::string key = fmt::format("{}:{}", host, port);
    std::unique_lock lock(mutex_);
    std::shared_ptr<Lookup> lookup;
    if (const auto found = running_.find(key); found != running_.end()) {
        lookup = found->second;
    } else {
        lookup = std::make_shared<Lookup>();
        running_.emplace(key, lookup);
        auto thread = dolphin_logger::spawn_library_thread(
            "GlissoApiLookup", [table = shared_from_this(), lookup, key, host, port] {
                Addresses answer = table->resolver_(host, port);
                const std::lock_guard done(table->mutex_);
                lookup->result = std::move(answer);
                table->running_.erase(key);
                lookup->done_changed.notify_all();
            });
        if (!thread) {
            running_.erase(key);
            return Addresses(std::unexpected(
                common::Error(fmt::format("cannot start the name lookup: {}", thread.error().text()))));
        }
        thread->detach();
    }
    // The predicate covers a result stored before the wait began and spurious wakeups. On timeout
    // the thread keeps running and later stores its answer for other waiters.
    if (!lookup->done_changed.wait_until(lock, deadline, [&] { return lookup->result.has_value(); }))
        return std::nullopt;
    // Copied out, because other waiters read the same shared record.
    return *lookup->result;
}

}  // namespace glisso_hq_api
