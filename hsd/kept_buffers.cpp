#include "hsd/kept_buffers.h"

#include <pthread.h>
#include <sys/mman.h>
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

// Guarded by pool_mutex: whether this process has its thread that frees idle arrays, and until
// when that thread sleeps (the latest time point: until woken; the earliest: it is awake and
// looks again before it sleeps). A keep or a call's end wakes it only where an array comes due
// before then: a wake on every call would cost each call a wake of another processor, which after
// a pause in the calls is asleep and slow to wake.
bool g_watching = false;
Clock::time_point g_sleeping_until = Clock::time_point::min();

// Made anew in a forked child over the parent's, which records waiters the child does not have:
// a notify there may wait for them for good. Never destroyed, as the pools.
alignas(std::condition_variable) unsigned char g_arrays_changed[sizeof(std::condition_variable)];
void make_arrays_changed() { new (g_arrays_changed) std::condition_variable; }
std::condition_variable& arrays_changed() {
    static const bool made = (make_arrays_changed(), true);
    (void)made;
    return *std::launder(reinterpret_cast<std::condition_variable*>(g_arrays_changed));
}

// The earliest time an array comes due for either step, if any.
std::optional<Clock::time_point> next_due() {
    std::optional<Clock::time_point> due;
    for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older)
        for (const Step step : {Step::FreeLazily, Step::Unmap})
            if (const auto at = p->next_due(step); at && (!due || *at < *due)) due = at;
    return due;
}

// The body of the thread that frees idle arrays: it sleeps until the next array that no running
// call holds comes due, takes its step on every array due, and sleeps again; with none due, until
// an array is kept or a call ends.
void free_idle_arrays() {
    pthread_setname_np(pthread_self(), "GlissoKeptFree");
    std::unique_lock lock(pool_mutex());
    for (;;) {
        const auto due = next_due();
        if (!due || Clock::now() < *due) {
            g_sleeping_until = due ? *due : Clock::time_point::max();
            if (due)
                arrays_changed().wait_until(lock, *due);
            else
                arrays_changed().wait(lock);
            g_sleeping_until = Clock::time_point::min();
            continue;
        }
        ReleasedArrays released;
        const auto now = Clock::now();
        for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) p->step_due(now, released);
        lock.unlock();
        released.clear();
        lock.lock();
    }
}

// A child forked while another thread held pool_mutex would find it held for good, and the
// child has neither the parent's thread freeing idle arrays (it starts its own at its first keep)
// nor the calls its other threads ran.
void register_fork_handlers() {
    static const bool registered = [] {
        ::pthread_atfork([] { pool_mutex().lock(); }, [] { pool_mutex().unlock(); },
                         [] {
                             g_watching = false;
                             g_sleeping_until = Clock::time_point::min();
                             running_calls().clear();
                             make_arrays_changed();
                             pool_mutex().unlock();
                         });
        return true;
    }();
    (void)registered;
}

// Wakes the thread that frees idle arrays where an array now comes due before it would wake.
void wake_if_due_sooner() {
    if (!g_watching) return;
    if (const auto due = next_due(); due && *due < g_sleeping_until) arrays_changed().notify_one();
}

}  // namespace

Limits& limits() {
    static auto* limits = new Limits(default_limits());
    return *limits;
}

std::vector<Running>& running_calls() {
    static auto* calls = new std::vector<Running>;
    return *calls;
}

void free_lazily(void* begin, std::size_t bytes) noexcept {
    // Whole pages only: an array on the heap shares its first and last pages with other blocks.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
    // A kernel without lazy freeing leaves the pages resident, as keeping them would.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
}

std::size_t most_kept() {
    const std::lock_guard lock(pool_mutex());
    return limits().most_kept;
}

namespace {

// Takes out the array kept longest ago, of any kind; its bytes, 0 when none is kept.
std::size_t release_oldest(ReleasedArrays& released) {
    AnyPool* oldest_pool = nullptr;
    std::size_t oldest_at = 0;
    for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) {
        const auto at = p->oldest();
        if (at && (oldest_pool == nullptr || p->kept_at(*at) < oldest_pool->kept_at(oldest_at))) {
            oldest_pool = p;
            oldest_at = *at;
        }
    }
    if (oldest_pool == nullptr) return 0;
    return oldest_pool->release_at(oldest_at, released);
}

}  // namespace

void make_room(std::size_t bytes, ReleasedArrays& released) {
    while (g_kept_bytes != 0 && bytes > limits().most_kept - std::min(g_kept_bytes, limits().most_kept))
        if (release_oldest(released) == 0) return;
}

void give_way(ReleasedArrays& released) {
    const std::size_t mapped = g_kept_mapped + g_in_use;
    // A warm call takes its arrays in another order than the first one did, and holds somewhat
    // more at its peak: within an eighth of the most so far, the most grows instead, or the calls
    // would map the same few arrays afresh each time.
    if (mapped <= g_most_mapped + g_most_mapped / 8) {
        g_most_mapped = std::max(g_most_mapped, mapped);
        return;
    }
    std::size_t gone = 0;  // in use until freed, once out of the pools: counted apart here
    while (mapped - gone > g_most_mapped) {
        const std::size_t bytes = release_oldest(released);
        if (bytes == 0) break;
        if (bytes >= kLargeArrayFrom) gone += bytes;
    }
    g_most_mapped = std::max(g_most_mapped, mapped - std::min(mapped, gone));
}

void watch_idle_arrays() {
    wake_if_due_sooner();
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

void note_mapped(std::size_t bytes) noexcept {
    detail::ReleasedArrays released;
    {
        const std::lock_guard lock(detail::pool_mutex());
        detail::count_out(bytes);
        try {
            detail::give_way(released);
        } catch (const std::bad_alloc&) {
            // No room to note what would go: it stays kept, as it was.
        }
    }
}

void note_unmapped(std::size_t bytes) noexcept {
    const std::lock_guard lock(detail::pool_mutex());
    detail::count_in(bytes);
}

Limits default_limits() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t memory = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                                                          : std::size_t{4} << 30;
    return Limits{std::chrono::seconds(4), memory / 8, std::chrono::minutes(10)};
}

void set_limits(const Limits& limits) {
    detail::ReleasedArrays released;
    std::unique_lock lock(detail::pool_mutex());
    detail::limits() = limits;
    detail::make_room(0, released);
    detail::arrays_changed().notify_all();
    lock.unlock();
}

Call::Call() : outer_(detail::t_call) {
    detail::register_fork_handlers();
    const std::lock_guard lock(detail::pool_mutex());
    detail::g_warm_from = detail::g_latest_call_from;
    detail::g_latest_call_from = detail::g_keeps;
    number_ = ++detail::g_calls;
    detail::running_calls().push_back({number_, detail::g_keeps});
    detail::t_call = number_;
    // A forked child has no thread freeing idle arrays until it makes one, whatever it kept.
    if (detail::g_kept_bytes != 0) detail::watch_idle_arrays();
}

Call::~Call() {
    const std::lock_guard lock(detail::pool_mutex());
    detail::t_call = outer_;
    // A child forked during the call has none of its parent's calls.
    std::erase_if(detail::running_calls(), [this](const detail::Running& call) { return call.call == number_; });
    // Arrays held by this call may now come due.
    detail::wake_if_due_sooner();
}

void free_kept() {
    detail::ReleasedArrays released;
    std::unique_lock lock(detail::pool_mutex());
    // Starts over: what calls held before says nothing of what comes.
    detail::g_in_use = 0;
    detail::g_most_mapped = 0;
    for (detail::AnyPool* p = detail::g_newest_pool; p != nullptr; p = p->older) p->release_all(released);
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
