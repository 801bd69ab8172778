#include "hsd/kept_buffers.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <new>
#include <source_location>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/fatal.h"

namespace hsd::kept {
namespace detail {
namespace {

// Guarded by pool_mutex: whether this process has its thread that frees idle arrays, and whether
// that thread waits with no array due (a keep must wake it then, and only then).
bool g_watching = false;
bool g_waiting_for_arrays = false;

// Made anew in a forked child over the parent's, which records waiters the child does not have:
// a notify there may wait for them for good. Never destroyed, as the pools.
alignas(std::condition_variable) unsigned char g_arrays_changed[sizeof(std::condition_variable)];
void make_arrays_changed() { new (g_arrays_changed) std::condition_variable; }
std::condition_variable& arrays_changed() {
    static const bool made = (make_arrays_changed(), true);
    (void)made;
    return *std::launder(reinterpret_cast<std::condition_variable*>(g_arrays_changed));
}

// The highest number of an array that may go back for being idle (see Call).
std::uint64_t idle_up_to() {
    return g_calls_running == 0 ? std::numeric_limits<std::uint64_t>::max() : g_ended_call_from;
}

std::optional<Clock::time_point> oldest_kept_at(std::uint64_t up_to) {
    std::optional<Clock::time_point> oldest;
    for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) {
        const auto at = p->oldest(up_to);
        if (at && (!oldest || p->kept_at(*at) < *oldest)) oldest = p->kept_at(*at);
    }
    return oldest;
}

void release_kept_before(Clock::time_point kept_before, std::uint64_t up_to, ReleasedArrays& released) {
    for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) p->release_kept_before(kept_before, up_to, released);
}

// The body of the thread that frees idle arrays: it sleeps until the array kept longest ago of
// those that may go back has been idle for the idle time, frees what has, and sleeps again; with
// none, until an array is kept or a call ends.
void free_idle_arrays() {
    pthread_setname_np(pthread_self(), "GlissoKeptFree");
    std::unique_lock lock(pool_mutex());
    for (;;) {
        const auto oldest = oldest_kept_at(idle_up_to());
        if (!oldest) {
            g_waiting_for_arrays = true;
            arrays_changed().wait(lock);
            g_waiting_for_arrays = false;
            continue;
        }
        const auto due = *oldest + limits().idle_time;
        if (Clock::now() < due) {
            arrays_changed().wait_until(lock, due);
            continue;
        }
        ReleasedArrays released;
        release_kept_before(Clock::now() - limits().idle_time, idle_up_to(), released);
        lock.unlock();
        released.clear();
        lock.lock();
    }
}

// A child forked while another thread held pool_mutex would find it held for good, and the
// child has no thread freeing idle arrays: it starts its own at its first keep.
void register_fork_handlers() {
    static const bool registered = [] {
        ::pthread_atfork([] { pool_mutex().lock(); }, [] { pool_mutex().unlock(); },
                         [] {
                             g_watching = false;
                             g_waiting_for_arrays = false;
                             g_calls_running = 0;  // the calls of the parent's other threads
                             make_arrays_changed();
                             pool_mutex().unlock();
                         });
        return true;
    }();
    (void)registered;
}

}  // namespace

Limits& limits() {
    static auto* limits = new Limits(default_limits());
    return *limits;
}

std::size_t most_kept() {
    const std::lock_guard lock(pool_mutex());
    return limits().most_kept;
}

void make_room(std::size_t bytes, ReleasedArrays& released) {
    while (g_kept_bytes != 0 && bytes > limits().most_kept - std::min(g_kept_bytes, limits().most_kept)) {
        AnyPool* oldest_pool = nullptr;
        std::size_t oldest_at = 0;
        for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) {
            const auto at = p->oldest(std::numeric_limits<std::uint64_t>::max());
            if (at && (oldest_pool == nullptr || p->kept_at(*at) < oldest_pool->kept_at(oldest_at))) {
                oldest_pool = p;
                oldest_at = *at;
            }
        }
        if (oldest_pool == nullptr) return;
        oldest_pool->release_at(oldest_at, released);
    }
}

void watch_idle_arrays() {
    if (g_waiting_for_arrays) arrays_changed().notify_one();
    if (g_watching) return;
    register_fork_handlers();
    try {
        std::thread(free_idle_arrays).detach();  // never joined: it lives as long as the process
        g_watching = true;
    } catch (const std::system_error&) {
        // No thread to be had now: the next keep tries again, and the arrays stay kept until then.
    }
}

}  // namespace detail

Limits default_limits() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t memory = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                                                          : std::size_t{4} << 30;
    return Limits{std::chrono::seconds(4), memory / 8};
}

void set_limits(const Limits& limits) {
    detail::ReleasedArrays released;
    std::unique_lock lock(detail::pool_mutex());
    detail::limits() = limits;
    detail::make_room(0, released);
    detail::arrays_changed().notify_all();
    lock.unlock();
}

Call::Call() {
    const std::lock_guard lock(detail::pool_mutex());
    detail::g_warm_from = detail::g_latest_call_from;
    detail::g_latest_call_from = detail::g_keeps;
    from_ = detail::g_keeps;
    ++detail::g_calls_running;
}

Call::~Call() {
    const std::lock_guard lock(detail::pool_mutex());
    // A child forked during the call counts none of its parent's.
    if (detail::g_calls_running != 0) --detail::g_calls_running;
    detail::g_ended_call_from = std::max(detail::g_ended_call_from, from_);
    // Arrays held back by this call may now be due.
    if (detail::g_watching) detail::arrays_changed().notify_one();
}

void free_kept() {
    detail::ReleasedArrays released;
    std::unique_lock lock(detail::pool_mutex());
    detail::release_kept_before(detail::Clock::time_point::max(), std::numeric_limits<std::uint64_t>::max(), released);
    lock.unlock();
}

namespace {

struct FileOut {
    LargeVector<std::uint8_t> storage;  // whose capacity says how large it really is
    std::size_t size = 0;               // as handed out
};

// The files handed out and not yet given back, by their first byte, whatever their size; guarded
// by the pools' mutex.
std::unordered_map<const std::uint8_t*, FileOut>& files_out() {
    static auto* files = new std::unordered_map<const std::uint8_t*, FileOut>;
    return *files;
}

[[noreturn]] void misused(const char* what, std::source_location location = std::source_location::current()) {
#ifdef GLISSO_ADDRESS_SANITIZER
    // The sanitizer's stack of the call at fault, beside the message.
    __sanitizer_print_stack_trace();
#endif
    common::fatal(what, location);
}

}  // namespace

std::uint8_t* take_file_bytes(std::size_t size) {
    LargeVector<std::uint8_t> file = take<std::uint8_t>(size);
    // Written into the reserved storage: the vector's size stays 0, so nothing clears it first.
    file.reserve(size == 0 ? 1 : size);
    std::uint8_t* const bytes = file.data();
    // Storage larger than the file (kept from a larger one) is readable only as far as the file.
    detail::poison(bytes + size, file.capacity() - size);
    const std::lock_guard lock(detail::pool_mutex());
    files_out().emplace(bytes, FileOut{std::move(file), size});
    return bytes;
}

void free_file_bytes(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr) return;
    LargeVector<std::uint8_t> file;
    bool other_size = false;
    {
        const std::lock_guard lock(detail::pool_mutex());
        const auto it = files_out().find(bytes);
        if (it != files_out().end() && it->second.size != size) {
            other_size = true;
        } else if (it != files_out().end()) {
            file.swap(it->second.storage);
            files_out().erase(it);
        }
    }
    if (other_size) misused("a game file was given back with another length than it was handed out with");
    if (file.capacity() == 0) misused("a game file was given back that the library did not hand out, or given back twice");
#ifdef GLISSO_ADDRESS_SANITIZER
    detail::keep_as<std::uint8_t, kArchiveArray>(std::move(file), detail::Hold::Back);
#else
    keep(std::move(file));
#endif
}

}  // namespace hsd::kept
