#pragma once
// Large arrays of archive parses, link resolutions and writes, kept by the process from one call
// to the next.
//
// A parse of a file of megabytes fills arrays of about the file's size (the structs' bytes, the
// struct list, the pointer array, the table of struct starts), a link resolution grows them by the
// linked copies, and a write fills one more (the game file handed to the emulator). Those arrays
// are mapped on their own (hsd/large_vector.h), so when they go they go back to the OS at once,
// and the next call would fault every page in afresh: on a virtual machine the faults cost more
// than the parse itself. So the arrays of an archive that goes away, a parse's own tables, the
// reader's copy of a disc file and a game file the emulator gives back stay with the process for
// the next call, on whichever thread it comes.
//
// Kept by use over time, and given back in two steps, as general allocators do. An array stays
// kept while calls take it; one that no call has taken for the idle time (a few seconds) is given
// to the OS lazily (MADV_FREE): the kernel takes its pages only when it needs memory, and until
// then a later call finds them in place without a fault, so a call after a gap of seconds or
// minutes is as warm as one right after the last. Such an array is unmapped only after the long
// idle time (ten minutes), or earlier to make room. An array under kLazyFreeFrom (1 MiB) skips the
// lazy step and stays resident until then, as the heap's small blocks do: on a virtual machine
// each lazily freed page costs its first write after the gap more than a small call's whole work. The other way, making a cold call cheap, was
// measured against it on the 8-core build machine (a 10 MB game file every 5 s, two busy cores):
// arrays unmapped after the idle time and every fresh mapping filled in at once (MADV_POPULATE_WRITE,
// on huge pages from 2 MiB) still mapped 3,511 fresh pages per call and took 246-276 ms, where the
// lazily freed arrays mapped none and took 119-234 ms (b0a2854's library: 4,127 pages,
// 495-768 ms). Both steps happen also in a process that makes no further call: a thread of the
// library's own wakes when the next array comes due. "Given back" is what the OS may take without
// asking: unmapped, or lazily freed (LazyFree of /proc/self/smaps_rollup).
//
// A running call keeps what it may still take, whatever other threads do (see Call): the arrays
// kept before it began, and those it gave back itself, stay in place until it ends.
//
// A take is served by the smallest kept array that holds it, however much larger, so that files
// of several sizes share what is kept and no array is mapped twice while one that fits is idle; of
// those the call before filled first, as they are still in the processor's caches (see Call).
//
// How much is kept, the cap sized by use: the arrays kept and those in use (mapped on their own
// and not kept) together stay within the most that was mapped at once, which grows only when
// nothing kept is left to give back. An array mapped afresh (no kept one held what a take asked
// for) first has the arrays kept longest ago, of any kind, given back as far as that bound asks:
// they could not serve it, and would only raise the process's peak above that of its calls. So after a burst of many threads no more stays kept than a like
// burst takes again, whatever the machine's size, and the peak is the calls' own. Beyond that a
// fixed cap (an eighth of the machine's memory) protects the machine; past it, too, the arrays
// kept longest ago go back first. Arrays from kKeepFrom bytes are kept, those on the heap too:
// freed there, a few hundred kilobytes of them would grow the heap's top on every call and glibc
// trim it back after.
//
// The kept arrays belong to the process, not to a thread: a second thread's call finds what the
// first one gave back. One mutex guards them; it is taken a few times per call and never while an
// array is filled, poisoned or unmapped (lazily freeing one, a few page-table updates per 2 MiB,
// is done under it, so that no take can hand out an array while its pages are being given back).
// A forked child starts with the mutex free, no calls running and no thread of its own.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/address_sanitizer.h"
#include "hsd/large_vector.h"

namespace hsd::kept {

inline constexpr std::size_t kKeepFrom = std::size_t{16} << 10;
// Kept arrays smaller than this are not lazily freed at the idle time: they stay resident until the
// long idle time, as the heap keeps its small blocks. On a virtual machine the first write to each
// lazily freed page after a gap costs the call about 6 us, though no fault is counted: a 0.1 MB
// game file after a 4.5 s gap took 1.9-2.7 ms (median) in its lazily freed arrays, against 0.3 ms
// after a 3 s gap and 0.48 ms for b0a2854's library, whose heap kept them. A large file's arrays
// are still lazily freed: they are what the memory given back is made of, and mapping them afresh
// costs more than the writes.
inline constexpr std::size_t kLazyFreeFrom = std::size_t{1} << 20;

// Kinds of arrays of one element type that are kept apart (the `Kind` of take and keep).
enum ArrayKind : int {
    kArchiveArray = 0,  // an archive's bytes, structs and pointers, one-call tables, files
    kFirstSortBuffer = 1,
    kSecondSortBuffer = 2,
    // A reader's copy of a disc file is of kArchiveArray: it becomes the parsed archive's bytes,
    // whose storage serves the written file of the same call once the archive is gone, and the
    // file given back serves the next call's copy.
};

struct Limits {
    // An array that no call has taken for this long is given to the OS lazily.
    std::chrono::nanoseconds idle_time;
    // At most this many bytes are kept, lazily freed ones too; an array larger than that alone is
    // never kept.
    std::size_t most_kept;
    // A lazily freed array that no call has taken for this long is unmapped.
    std::chrono::nanoseconds unmap_time = std::chrono::minutes(10);
};

// A few seconds of idle time, an eighth of the machine's memory, ten minutes to unmap.
[[nodiscard]] Limits default_limits();
// The limits from now on (tests shorten them); arrays already kept are held to them at once.
void set_limits(const Limits& limits);

namespace detail {

// In AddressSanitizer's builds storage is unreadable while it is kept, as the heap's freed blocks
// are: a use of an array or a game file after it was given back is reported, not served from the
// next call's data.
inline void poison(const void* begin, std::size_t bytes) {
#ifdef GLISSO_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}
inline void unpoison(const void* begin, std::size_t bytes) {
#ifdef GLISSO_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

using Clock = std::chrono::steady_clock;

// Leaked on purpose, as every process-wide object of the library: arrays may be freed by threads
// that outlive static destruction, and the thread that frees idle arrays is never joined.
inline std::mutex& pool_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Guarded by pool_mutex: the bytes kept in all (lazily freed ones too), those lazily freed, and
// the limits.
inline std::size_t g_kept_bytes = 0;
inline std::size_t g_lazy_bytes = 0;
Limits& limits();

// Guarded by pool_mutex: arrays kept so far (each array kept is numbered by it), the number when
// the latest call began, and the one when the call before it began: arrays numbered above the
// last are warm (see Call).
inline std::uint64_t g_keeps = 0;
inline std::uint64_t g_latest_call_from = 0;
inline std::uint64_t g_warm_from = 0;

// A call running now, as its marks (see Call): its own number, and the number of the last array
// kept before it began.
struct Running {
    std::uint64_t call;
    std::uint64_t from;
};
// Guarded by pool_mutex: the calls running now, and the calls so far (each numbered by it).
std::vector<Running>& running_calls();
inline std::uint64_t g_calls = 0;
// The call running on this thread, 0 for none: the arrays it gives back are its own.
inline thread_local std::uint64_t t_call = 0;

// Whether a running call may still take the array numbered `number` that call `kept_by` gave
// back (see Call). Called with pool_mutex held.
inline bool held_by_a_call(std::uint64_t number, std::uint64_t kept_by) {
    for (const Running& call : running_calls())
        if (number <= call.from || call.call == kept_by) return true;
    return false;
}

// Guarded by pool_mutex: the bytes of arrays mapped on their own (hsd/large_vector.h) that are
// not kept (those the calls hold), those kept, and the most of both together at once.
inline std::size_t g_in_use = 0;
inline std::size_t g_kept_mapped = 0;
inline std::size_t g_most_mapped = 0;

// Counts an array taken out of a pool, or put in one, where it is mapped on its own. Called with
// pool_mutex held.
inline void count_out(std::size_t bytes) {
    if (bytes >= kLargeArrayFrom) g_in_use += bytes;
}
inline void count_in(std::size_t bytes) {
    if (bytes >= kLargeArrayFrom) g_in_use -= std::min(g_in_use, bytes);
}
inline void count_kept(std::size_t bytes, bool kept) {
    if (bytes < kLargeArrayFrom) return;
    if (kept)
        g_kept_mapped += bytes;
    else
        g_kept_mapped -= std::min(g_kept_mapped, bytes);
}

// The cap, taking pool_mutex for it.
std::size_t most_kept();

// Gives the pages of an array to the OS lazily: they stay mapped and keep their contents until
// the kernel needs memory.
void free_lazily(void* begin, std::size_t bytes) noexcept;

// An array taken out of a pool to be freed once pool_mutex is let go: unmapping megabytes takes
// long enough that the other threads' calls would queue behind it.
struct Released {
    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    virtual ~Released() = default;
};
template <class T>
struct ReleasedVector final : Released {
    explicit ReleasedVector(LargeVector<T>&& from) { vector.swap(from); }
    LargeVector<T> vector;
};
using ReleasedArrays = std::vector<std::unique_ptr<Released>>;

// What the thread that frees idle arrays does with one that came due.
enum class Step { FreeLazily, Unmap };

// The pools of all kinds, each linked in when first used, newest first, so that the cap and the
// idle time hold across all of them; guarded by pool_mutex.
struct AnyPool;
inline AnyPool* g_newest_pool = nullptr;

struct AnyPool {
    AnyPool() : older(g_newest_pool) { g_newest_pool = this; }
    AnyPool(const AnyPool&) = delete;
    AnyPool& operator=(const AnyPool&) = delete;
    virtual ~AnyPool() = default;
    // The place of the array kept longest ago, if any.
    [[nodiscard]] virtual std::optional<std::size_t> oldest() const = 0;
    [[nodiscard]] virtual Clock::time_point kept_at(std::size_t at) const = 0;
    // Takes out the array at `at`, to be freed with `released`; its bytes.
    virtual std::size_t release_at(std::size_t at, ReleasedArrays& released) = 0;
    // When the next array that no running call holds comes due for `step`, if any.
    [[nodiscard]] virtual std::optional<Clock::time_point> next_due(Step step) const = 0;
    // Takes `step` on every array due by `now` that no running call holds.
    virtual void step_due(Clock::time_point now, ReleasedArrays& released) = 0;
    virtual void release_all(ReleasedArrays& released) = 0;
    AnyPool* const older;
};

template <class T, int Kind>
struct Pool final : AnyPool {
    struct Entry {
        LargeVector<T> vector;
        Clock::time_point kept_at;
        std::uint64_t number;   // of g_keeps
        std::uint64_t kept_by;  // the call that gave it back, 0 for none
        bool held = false;      // freed storage not yet handed out again (see free_file_bytes)
        bool lazy = false;      // given to the OS lazily
    };
    std::vector<Entry> entries;

    static std::size_t bytes_of(const LargeVector<T>& vector) { return vector.capacity() * sizeof(T); }

    [[nodiscard]] std::optional<std::size_t> oldest() const override {
        std::optional<std::size_t> oldest;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!oldest || entries[i].kept_at < entries[*oldest].kept_at) oldest = i;
        return oldest;
    }
    [[nodiscard]] Clock::time_point kept_at(std::size_t at) const override { return entries[at].kept_at; }
    // Takes the array at `at` out of the pool, leaving the place to the last one.
    LargeVector<T> take_at(std::size_t at) {
        LargeVector<T> vector;
        vector.swap(entries[at].vector);
        g_kept_bytes -= bytes_of(vector);
        count_kept(bytes_of(vector), false);
        if (entries[at].lazy) g_lazy_bytes -= bytes_of(vector);
        if (at + 1 != entries.size()) entries[at] = std::move(entries.back());
        entries.pop_back();
        return vector;
    }
    std::size_t release_at(std::size_t at, ReleasedArrays& released) override {
        // Made first: where that fails, nothing was taken out (and nothing is freed under the mutex).
        auto holder = std::make_unique<ReleasedVector<T>>(LargeVector<T>());
        released.reserve(released.size() + 1);
        holder->vector = take_at(at);
        const std::size_t bytes = bytes_of(holder->vector);
        count_out(bytes);  // in use until it is freed, as any array not kept
        released.push_back(std::move(holder));
        return bytes;
    }
    // Whether the array's next step is its unmapping: it was lazily freed, or it is too small to
    // be (see kLazyFreeFrom).
    static bool unmapped_next(const Entry& entry) { return entry.lazy || bytes_of(entry.vector) < kLazyFreeFrom; }
    [[nodiscard]] std::optional<Clock::time_point> next_due(Step step) const override {
        std::optional<Clock::time_point> due;
        for (const Entry& entry : entries) {
            if (unmapped_next(entry) != (step == Step::Unmap) || held_by_a_call(entry.number, entry.kept_by)) continue;
            const auto at = entry.kept_at + (step == Step::Unmap ? limits().unmap_time : limits().idle_time);
            if (!due || at < *due) due = at;
        }
        return due;
    }
    void step_due(Clock::time_point now, ReleasedArrays& released) override {
        for (std::size_t i = entries.size(); i-- > 0;) {
            Entry& entry = entries[i];
            if (held_by_a_call(entry.number, entry.kept_by)) continue;
            if (unmapped_next(entry) && entry.kept_at + limits().unmap_time <= now) {
                release_at(i, released);
            } else if (!unmapped_next(entry) && entry.kept_at + limits().idle_time <= now) {
                free_lazily(entry.vector.data(), bytes_of(entry.vector));
                entry.lazy = true;
                g_lazy_bytes += bytes_of(entry.vector);
            }
        }
    }
    void release_all(ReleasedArrays& released) override {
        while (!entries.empty()) release_at(entries.size() - 1, released);
    }
    // Lets the oldest of the held arrays be taken again until at most `bytes` are held.
    void hold_at_most(std::size_t bytes) {
        for (;;) {
            std::optional<std::size_t> oldest;
            std::size_t held = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i].held) continue;
                held += bytes_of(entries[i].vector);
                if (!oldest || entries[i].kept_at < entries[*oldest].kept_at) oldest = i;
            }
            if (held <= bytes) return;
            entries[*oldest].held = false;
        }
    }
};

// Called with pool_mutex held.
template <class T, int Kind>
Pool<T, Kind>& pool() {
    static auto* pool = new Pool<T, Kind>;
    return *pool;
}

// Takes out the arrays kept longest ago until `bytes` more fit under the cap. Called with
// pool_mutex held.
void make_room(std::size_t bytes, ReleasedArrays& released);

// An array was mapped afresh: takes out the arrays kept longest ago, of any kind, while what is
// mapped, kept or in use, is more than the most that was before; where nothing kept is left to
// go, that most grows. Called with pool_mutex held.
void give_way(ReleasedArrays& released);

// Has the thread that frees idle arrays wake when the first of them comes due, starting it if
// this process has none yet. Called with pool_mutex held, after an array was kept.
void watch_idle_arrays();

// How many bytes of freed game files are held back from takes in AddressSanitizer's builds (see
// free_file_bytes), as the sanitizer's own quarantine holds freed blocks: the latest of them, by
// bytes, whatever their number.
inline constexpr std::size_t kFileBytesHeldBack = std::size_t{256} << 20;

enum class Hold { No, Back };

// Keeps `vector`'s storage; where `hold` is Back, held back from takes until kFileBytesHeldBack
// bytes of newer arrays are held. Never past the cap.
template <class T, int Kind>
void keep_as(LargeVector<T>&& vector, Hold hold) {
    const std::size_t bytes = vector.capacity() * sizeof(T);
    if (bytes < kKeepFrom) return;  // left to its owner
    if (bytes > most_kept()) return;  // left to its owner, which frees it
    vector.clear();
    poison(vector.data(), bytes);  // before another thread can take it
    ReleasedArrays released;
    std::unique_lock lock(pool_mutex());
    make_room(bytes, released);
    auto& kept = pool<T, Kind>();
    kept.entries.push_back({LargeVector<T>(), Clock::now(), ++g_keeps, t_call, hold == Hold::Back});
    kept.entries.back().vector.swap(vector);
    g_kept_bytes += bytes;
    count_kept(bytes, true);
    count_in(bytes);
    if (hold == Hold::Back) kept.hold_at_most(kFileBytesHeldBack);
    watch_idle_arrays();
    lock.unlock();
    released.clear();
}

}  // namespace detail

// A call of the exports, from its beginning to its end (an object of the call's scope).
//
// Its beginning marks the warm arrays. The arrays kept since the call before it began, those that
// call and this one filled, are still in the processor's caches; an array kept earlier was pushed
// out by everything filled since, and filling it again costs a trip to memory for every line
// (measured: a 1 MB file right after a 2 MB one, in a cycle of sizes up to 24 MB and back, took
// 0.78-0.86 ms in its own arrays of the cycle before and 0.52-0.55 ms in the 2 MB one's). So
// takes prefer them (see take). Calls that run at once begin close together and leave few arrays
// warm: their takes choose among all, as without calls.
//
// Its marks hold what it may still take: while it runs, the arrays kept before it began (what the
// calls before it gave back, which it takes in turn) and those it gave back itself (its own tables,
// taken again by its later steps) are not given back for being idle, whatever other threads' calls
// do meanwhile. A call slower than the idle time (a slow disc reader, a loaded machine, a
// sanitizer's build) would otherwise find them gone by the time it asks for them. A process that
// makes no further call still gives everything back after the idle time. Calls on one thread do
// not nest.
class Call {
public:
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    std::uint64_t number_;
    std::uint64_t outer_;  // the call this thread ran before this one began (tests nest them)
};

// An empty vector with room for at least `count` elements, when there is a kept array of kind
// (T, Kind) that holds them and `count` elements are worth keeping; else an empty vector without
// storage (where the caller then maps some, the arrays kept longest ago make way for it). The array
// is the smallest warm one that holds them (see Call), else the smallest of all: smallest, so that
// files of several sizes share what is kept and a larger take finds a larger array left; warm ones
// first, because one call after another takes its arrays in the same order of sizes as the one
// before, so the warm arrays serve it as they served that one.
template <class T, int Kind = kArchiveArray>
[[nodiscard]] LargeVector<T> take(std::size_t count) {
    if (count < kKeepFrom / sizeof(T)) return {};
    LargeVector<T> taken;
    {
        const std::lock_guard lock(detail::pool_mutex());
        auto& pool = detail::pool<T, Kind>();
        std::optional<std::size_t> best;
        std::optional<std::size_t> best_warm;
        const auto smaller = [&](std::size_t i, const std::optional<std::size_t>& than) {
            return !than || pool.entries[i].vector.capacity() < pool.entries[*than].vector.capacity();
        };
        for (std::size_t i = 0; i < pool.entries.size(); ++i) {
            const auto& entry = pool.entries[i];
            if (entry.held || entry.vector.capacity() < count) continue;
            if (smaller(i, best)) best = i;
            if (entry.number > detail::g_warm_from && smaller(i, best_warm)) best_warm = i;
        }
        if (best_warm) best = best_warm;
        if (!best) return {};
        taken = pool.take_at(*best);
        detail::count_out(taken.capacity() * sizeof(T));
    }
    detail::unpoison(taken.data(), taken.capacity() * sizeof(T));
    return taken;
}

// Keeps `vector`'s storage for a later `take` of its kind when it is worth keeping and fits under
// the cap, giving back the arrays kept longest ago where they leave no room; else leaves `vector`
// as it was, for its owner to free.
template <class T, int Kind = kArchiveArray>
void keep(LargeVector<T>&& vector) {
    detail::keep_as<T, Kind>(std::move(vector), detail::Hold::No);
}

// Gives back to the OS what the process keeps, and forgets what calls held at once: the next
// parse or write allocates afresh.
void free_kept();

// Bytes kept by the process that the OS cannot take without asking: those not lazily freed.
[[nodiscard]] inline std::size_t bytes_kept() {
    const std::lock_guard lock(detail::pool_mutex());
    return detail::g_kept_bytes - detail::g_lazy_bytes;
}
// Bytes kept by the process and given to the OS lazily.
[[nodiscard]] inline std::size_t bytes_kept_lazily() {
    const std::lock_guard lock(detail::pool_mutex());
    return detail::g_lazy_bytes;
}

// A copy of `items` in kept storage of kind (T, Kind) where there is some.
template <class T, int Kind = kArchiveArray>
[[nodiscard]] LargeVector<T> kept_copy(std::span<const T> items) {
    LargeVector<T> copy = take<T, Kind>(items.size());
    append_copy(copy, items);
    return copy;
}

enum class Growth { Exact, Doubling };

// Room for `extra` more elements in `vector`, in kept storage where there is some. The storage it
// had is kept too, as every array a call gives up: a later take of its size finds it, and where
// none does it goes back once idle. Exact for a caller that knows all it is about to add (doubling
// would map and keep twice what the array needs), at least doubled for one that grows it again
// and again.
template <class T, int Kind = kArchiveArray>
void reserve_more(LargeVector<T>& vector, std::size_t extra, Growth growth) {
    if (extra <= vector.capacity() - vector.size()) return;
    if (extra > vector.max_size() - vector.size()) throw std::length_error("LargeVector too long");
    std::size_t room = vector.size() + extra;
    if (growth == Growth::Doubling && vector.capacity() <= vector.max_size() / 2)
        room = std::max(room, 2 * vector.capacity());
    LargeVector<T> larger = take<T, Kind>(room);
    larger.reserve(room);
    append_copy(larger, std::span<const T>(vector));
    vector.swap(larger);
    keep<T, Kind>(std::move(larger));
}

// A vector of kind (T, Kind) whose storage is taken from and given back to the kept arrays: for a
// table that lives for one call.
template <class T, int Kind = kArchiveArray>
class KeptVector {
public:
    // Empty, with room for `count` elements.
    explicit KeptVector(std::size_t count) : vector_(take<T, Kind>(count)) { vector_.reserve(count); }
    KeptVector(const KeptVector&) = delete;
    KeptVector& operator=(const KeptVector&) = delete;
    ~KeptVector() { keep<T, Kind>(std::move(vector_)); }

    LargeVector<T>& operator*() { return vector_; }
    LargeVector<T>* operator->() { return &vector_; }

private:
    LargeVector<T> vector_;
};

// Storage of `size` bytes for a written file that leaves the library (the game file handed to the
// emulator): from kLargeArrayFrom bytes kept storage or a mapping of its own, else the heap. Not
// cleared: the writer fills every byte. Given back by `free_file_bytes` with the same `size`, on
// any thread. Throws std::bad_alloc as `new` would.
[[nodiscard]] std::uint8_t* take_file_bytes(std::size_t size);
// Keeps or frees the storage of a file from `take_file_bytes(size)`. Storage that is not such a
// file (given back twice, or never handed out), or a file given back with another size than it
// was handed out with, of any size, is a fault of the caller: a fatal error with a message saying
// which (common/fatal.h), where a later use could only corrupt memory. In AddressSanitizer's
// builds the storage is held back from the next takes for a while, as the sanitizer's heap holds
// freed blocks in quarantine: a read or write of the freed file is reported, not served from, or
// written into, another call's live file.
void free_file_bytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace hsd::kept
