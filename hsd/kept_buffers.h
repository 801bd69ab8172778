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
// Arrays from kKeepFrom bytes are kept, those on the heap too: freed there, a few hundred
// kilobytes of them would grow the heap's top on every call and glibc trim it back after.
//
// Bounded: at most kKeptPerKind arrays of one kind and kKeepAtMost bytes in all. An array given back
// is kept, displacing the arrays kept longest ago where it does not fit, but never arrays that
// another thread gave back since this thread's previous call began (see Call): two threads taking
// turns each keep what they reuse, and the one whose arrays do not fit beside the other's displaces
// its own. A take is served by the smallest kept array that holds it, however much larger, so that
// files of several sizes share what is kept; but once the bound has run short since the caller's
// previous call began, an array much larger than asked for is passed over when no call has filled
// it since then and the caller may displace it: else the arrays a larger file left would serve every
// later call, and the rest of each call's arrays, which no longer fit beside them, be mapped afresh
// every time. Taken anew at their size, the larger ones are displaced as the new ones are kept.
// An array that cannot be kept is freed as usual, so a one-off larger file leaves nothing behind
// (no game file comes near the limit: the largest are a few megabytes). The kept arrays
// belong to the process, not to a thread: a thread that resolved once and idles holds nothing of
// its own, and a second thread's call finds what the first one gave back. One mutex guards them; it
// is taken a few times per call and never while an array is filled.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/address_sanitizer.h"
#include "hsd/large_vector.h"

namespace hsd::kept {

inline constexpr std::size_t kKeepFrom = std::size_t{16} << 10;
inline constexpr std::size_t kKeepAtMost = std::size_t{32} << 20;
// A call's arrays of one kind that live at once: a game file's and a disc file's, a grown copy
// and the one it grew from, the linked file, and the small arrays of each.
inline constexpr std::size_t kKeptPerKind = 16;

// Kinds of arrays of one element type that are kept apart (the `Kind` of take and keep).
enum ArrayKind : int {
    kArchiveArray = 0,  // an archive's bytes, structs and pointers, one-call tables, files
    kFirstSortBuffer = 1,
    kSecondSortBuffer = 2,
    // A reader's copy of a disc file is of kArchiveArray: it becomes the parsed archive's bytes,
    // whose storage serves the written file of the same call once the archive is gone, and the
    // file given back serves the next call's copy.
};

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

// Leaked on purpose, as every process-wide object of the library: arrays may be freed by threads
// that outlive static destruction.
inline std::mutex& pool_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// All guarded by pool_mutex: the bytes kept in all, a clock that ticks at every array kept and
// every call begun, and when a keep last had to displace arrays, or give one up, for want of room
// under the bound.
inline std::size_t g_kept_bytes = 0;
inline std::uint64_t g_clock = 0;
inline std::uint64_t g_threads_seen = 0;
inline std::uint64_t g_short_of_room_at = 0;

// The thread that gives arrays back, and from when on the arrays other threads give back are
// theirs: from the start of this thread's previous call (its first call: from its start). A
// thread that never began a call claims nothing of others'.
struct Holder {
    std::uint64_t thread = 0;  // 0: not yet numbered
    std::uint64_t call_began = 0;
    std::uint64_t others_from = UINT64_MAX;
};
inline thread_local Holder t_holder;

// Called with pool_mutex held.
inline const Holder& holder() {
    if (t_holder.thread == 0) t_holder.thread = ++g_threads_seen;
    return t_holder;
}

struct Kept {
    std::uint64_t thread = 0;   // that gave it back
    std::uint64_t at = 0;       // on the clock
    std::uint64_t filled = 0;   // when a take last asked for near its capacity, on the clock
};

// Whether an array of `capacity` elements holds more than an eighth more than a take of `count`.
inline bool much_larger(std::size_t capacity, std::size_t count) { return capacity - count > count / 8; }

// Whether `holder` may displace an array kept as `kept`: its own, or one whose thread has not given
// anything back since the holder's previous call began, or that was given back before.
inline bool displaceable(const Kept& kept, const Holder& holder) {
    return kept.thread == holder.thread || kept.at <= holder.others_from;
}

// Whether a take of `count` by `holder` passes over a kept array of `capacity` (see the top).
inline bool passed_over(std::size_t capacity, std::size_t count, const Kept& kept, const Holder& holder) {
    return much_larger(capacity, count) && g_short_of_room_at > holder.others_from &&
           kept.filled <= holder.others_from && displaceable(kept, holder);
}

// The pools of all kinds, each linked in when first used, newest first, so that a pool can make
// room in others and all can be freed at once; guarded by pool_mutex.
struct AnyPool;
inline AnyPool* g_newest_pool = nullptr;

struct AnyPool {
    AnyPool() : older(g_newest_pool) { g_newest_pool = this; }
    AnyPool(const AnyPool&) = delete;
    AnyPool& operator=(const AnyPool&) = delete;
    virtual ~AnyPool() = default;
    // The place of the array kept longest ago that `holder` may displace, if any.
    [[nodiscard]] virtual std::optional<std::size_t> oldest_displaceable(const Holder& holder) const = 0;
    [[nodiscard]] virtual std::uint64_t kept_at(std::size_t at) const = 0;
    [[nodiscard]] virtual std::size_t displaceable_bytes(const Holder& holder) const = 0;
    virtual void free_at(std::size_t at) = 0;
    virtual void free_all() = 0;
    AnyPool* const older;
};

template <class T, int Kind>
struct Pool final : AnyPool {
    std::array<LargeVector<T>, kKeptPerKind> vectors;
    std::array<Kept, kKeptPerKind> kept;
    // When the arrays taken and not yet given back were last filled, by their storage; the oldest
    // record gives way to a new one (an array given up by its owner is never given back).
    struct Out {
        const void* storage = nullptr;
        std::uint64_t filled = 0;
    };
    std::array<Out, 4 * kKeptPerKind> out;
    std::size_t next_out = 0;

    void taken_out(const void* storage, std::uint64_t filled) {
        out[next_out] = Out{storage, filled};
        next_out = (next_out + 1) % out.size();
    }
    // When the array at `storage` was last filled: when it was taken out, or now for a new one.
    std::uint64_t filled_when_back(const void* storage, std::uint64_t now) {
        for (Out& record : out) {
            if (record.storage == storage) return std::exchange(record, Out{}).filled;
        }
        return now;
    }

    static std::size_t bytes_of(const LargeVector<T>& vector) { return vector.capacity() * sizeof(T); }

    [[nodiscard]] std::optional<std::size_t> empty_place() const {
        for (std::size_t i = 0; i < vectors.size(); ++i)
            if (vectors[i].capacity() == 0) return i;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::size_t> oldest_displaceable(const Holder& holder) const override {
        std::optional<std::size_t> oldest;
        for (std::size_t i = 0; i < vectors.size(); ++i)
            if (vectors[i].capacity() != 0 && displaceable(kept[i], holder) && (!oldest || kept[i].at < kept[*oldest].at))
                oldest = i;
        return oldest;
    }
    [[nodiscard]] std::uint64_t kept_at(std::size_t at) const override { return kept[at].at; }
    [[nodiscard]] std::size_t displaceable_bytes(const Holder& holder) const override {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < vectors.size(); ++i)
            if (displaceable(kept[i], holder)) bytes += bytes_of(vectors[i]);
        return bytes;
    }
    void free_at(std::size_t at) override {
        g_kept_bytes -= bytes_of(vectors[at]);
        LargeVector<T>().swap(vectors[at]);
    }
    void free_all() override {
        for (std::size_t i = 0; i < vectors.size(); ++i) free_at(i);
    }
};

// Called with pool_mutex held.
template <class T, int Kind>
Pool<T, Kind>& pool() {
    static auto* pool = new Pool<T, Kind>;
    return *pool;
}

// Whether `bytes` more fit under the bound once `holder` has displaced what it may.
inline bool room_for(std::size_t bytes, const Holder& holder) {
    std::size_t free = kKeepAtMost - g_kept_bytes;
    for (AnyPool* p = g_newest_pool; p != nullptr && free < bytes; p = p->older) free += p->displaceable_bytes(holder);
    return free >= bytes;
}

// Frees the arrays `holder` may displace, those kept longest ago first, until `bytes` more fit
// under the bound (room_for says whether they can).
inline void make_room(std::size_t bytes, const Holder& holder) {
    if (bytes > kKeepAtMost - g_kept_bytes) g_short_of_room_at = ++g_clock;
    while (bytes > kKeepAtMost - g_kept_bytes) {
        AnyPool* oldest_pool = nullptr;
        std::size_t oldest_at = 0;
        for (AnyPool* p = g_newest_pool; p != nullptr; p = p->older) {
            const auto at = p->oldest_displaceable(holder);
            if (at && (oldest_pool == nullptr || p->kept_at(*at) < oldest_pool->kept_at(oldest_at))) {
                oldest_pool = p;
                oldest_at = *at;
            }
        }
        if (oldest_pool == nullptr) return;
        oldest_pool->free_at(oldest_at);
    }
}

}  // namespace detail

// Marks the start of a call on this thread (a resolve through the exports). Arrays that other
// threads gave back since this thread's previous call began are in use by them, taking turns with
// this one: this thread's arrays do not displace them, so that two threads taking turns each keep
// what they reuse when both do not fit (the one whose arrays exceed the rest of the bound gives way
// to itself). Arrays given back before, by a thread that has been idle since, are displaced, those
// kept longest ago first.
class Call {
public:
    Call() {
        const std::lock_guard lock(detail::pool_mutex());
        const std::uint64_t now = ++detail::g_clock;
        detail::Holder& holder = detail::t_holder;
        holder.others_from = holder.call_began == 0 ? now : holder.call_began;
        holder.call_began = now;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// An empty vector with room for at least `count` elements, the smallest kept array of kind
// (T, Kind) that holds them, when there is one and `count` elements are worth keeping; else an
// empty vector without storage.
template <class T, int Kind = kArchiveArray>
[[nodiscard]] LargeVector<T> take(std::size_t count) {
    if (count < kKeepFrom / sizeof(T)) return {};
    LargeVector<T> taken;
    {
        const std::lock_guard lock(detail::pool_mutex());
        const detail::Holder& holder = detail::holder();
        auto& pool = detail::pool<T, Kind>();
        std::size_t best = pool.vectors.size();
        for (std::size_t i = 0; i < pool.vectors.size(); ++i) {
            const std::size_t capacity = pool.vectors[i].capacity();
            if (capacity < count || (best != pool.vectors.size() && capacity >= pool.vectors[best].capacity())) continue;
            if (detail::passed_over(capacity, count, pool.kept[i], holder)) continue;
            best = i;
        }
        if (best == pool.vectors.size()) return {};
        detail::g_kept_bytes -= pool.bytes_of(pool.vectors[best]);
        taken.swap(pool.vectors[best]);  // leaves the place empty, without storage
        const bool fills = !detail::much_larger(taken.capacity(), count);
        pool.taken_out(taken.data(), fills ? ++detail::g_clock : pool.kept[best].filled);
    }
    detail::unpoison(taken.data(), taken.capacity() * sizeof(T));
    taken.clear();
    return taken;
}

// Keeps `vector`'s storage for a later `take` of its kind when it fits the bounds above, displacing
// what it may (see Call); else leaves `vector` as it was, for its owner to free.
template <class T, int Kind = kArchiveArray>
void keep(LargeVector<T>&& vector) {
    const std::size_t bytes = vector.capacity() * sizeof(T);
    if (bytes < kKeepFrom || bytes > kKeepAtMost) return;
    const std::lock_guard lock(detail::pool_mutex());
    const detail::Holder& holder = detail::holder();
    auto& pool = detail::pool<T, Kind>();
    const std::uint64_t filled = pool.filled_when_back(vector.data(), detail::g_clock + 1);
    auto at = pool.empty_place();
    if (!at) at = pool.oldest_displaceable(holder);
    if (!at) return;
    if (!detail::room_for(bytes, holder)) {
        detail::g_short_of_room_at = ++detail::g_clock;
        return;
    }
    if (pool.vectors[*at].capacity() != 0) pool.free_at(*at);
    detail::make_room(bytes, holder);
    detail::g_kept_bytes += bytes;
    pool.vectors[*at].swap(vector);
    pool.vectors[*at].clear();
    pool.kept[*at] = detail::Kept{holder.thread, ++detail::g_clock, filled};
    detail::poison(pool.vectors[*at].data(), bytes);
}

// Frees what the process keeps: the next parse or write allocates afresh.
inline void free_kept() {
    const std::lock_guard lock(detail::pool_mutex());
    for (detail::AnyPool* p = detail::g_newest_pool; p != nullptr; p = p->older) p->free_all();
}

// Bytes kept by the process.
[[nodiscard]] inline std::size_t bytes_kept() {
    const std::lock_guard lock(detail::pool_mutex());
    return detail::g_kept_bytes;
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
// had is freed, not kept: the grown array is kept in its turn, and the next call that fills one of
// the old size takes that instead and need not grow. Exact for a caller that knows all it is about
// to add (doubling would map and keep twice what the array needs), at least doubled for one that
// grows it again and again.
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
// file (given back twice, or never handed out), of any size, is a fault of the caller: a fatal
// error with a message saying so (common/fatal.h), where a later use could only corrupt memory.
void free_file_bytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace hsd::kept
