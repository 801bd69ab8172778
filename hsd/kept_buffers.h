#pragma once
// Large arrays of archive parses and writes, kept per thread from one call to the next.
//
// A parse of a file of megabytes fills arrays of about the file's size (the structs' bytes, the
// struct list, the pointer array, the table of struct starts), and a write one more. Those arrays
// are mapped on their own (hsd/large_vector.h), so when the archive goes they go back to the OS at
// once, and the next parse would fault every page in afresh; on a virtual machine the faults cost
// more than the parse itself. So the arrays of an archive that goes away, a parse's own tables and
// the reader's copy of a disc file stay with the thread for its next call.
//
// Bounded: only arrays of kKeepFrom bytes or more are kept (the heap recycles smaller ones by
// itself), one per kind (the larger when two compete), at most kKeepAtMost bytes per thread and as
// many in all threads together; an array that does not fit is freed as usual, so a one-off larger
// file leaves nothing behind (no game file comes near the limit: the largest are a few megabytes),
// and what threads hold between calls is what they keep. What a thread keeps is freed when the
// thread ends (or by free_kept). The arrays are only ever touched by the thread that owns them;
// the process's total is one atomic count that a thread reserves from before it keeps an array and
// gives back when it takes the array again or ends.

#include <atomic>
#include <cstddef>
#include <utility>

#include "hsd/large_vector.h"

namespace hsd::kept {

inline constexpr std::size_t kKeepFrom = kLargeArrayFrom;
inline constexpr std::size_t kKeepAtMost = std::size_t{32} << 20;
// One thread's share: the emulator resolves game files on one thread at a time, and threads that
// each resolved once and then idle hold no more than that one would.
inline constexpr std::size_t kKeepAtMostInProcess = kKeepAtMost;

// Kinds of arrays of one element type that are kept apart (the `Kind` of take and keep).
enum ArrayKind : int {
    kArchiveArray = 0,  // an archive's bytes, structs and pointers, and one-call tables
    kFirstSortBuffer = 1,
    kSecondSortBuffer = 2,
    kDiscFile = 3,  // a reader's copy of a disc file
};

namespace detail {

// Bytes kept by all threads together.
inline std::atomic<std::size_t> g_kept_in_process{0};

// Adds `bytes` to the process's total unless that would pass kKeepAtMostInProcess.
[[nodiscard]] inline bool reserve_in_process(std::size_t bytes) {
    std::size_t kept = g_kept_in_process.load(std::memory_order_relaxed);
    do {
        if (bytes > kKeepAtMostInProcess - kept) return false;
    } while (!g_kept_in_process.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed));
    return true;
}

inline void release_in_process(std::size_t bytes) { g_kept_in_process.fetch_sub(bytes, std::memory_order_relaxed); }

// Bytes this thread keeps in all, and whether its kept arrays are already gone (the thread is
// ending: an archive destroyed later frees its arrays as usual). Trivially destructible, so both
// can be read to the end.
inline thread_local std::size_t t_kept_bytes = 0;
inline thread_local bool t_ended = false;

// The thread's slots, each linked in when first used, newest first, so that all can be freed at once.
struct AnySlot;
inline thread_local AnySlot* t_newest_slot = nullptr;

struct AnySlot {
    AnySlot() : older(t_newest_slot) { t_newest_slot = this; }
    AnySlot(const AnySlot&) = delete;
    AnySlot& operator=(const AnySlot&) = delete;
    virtual ~AnySlot() = default;
    virtual void free() = 0;
    AnySlot* const older;
};

template <class T, int Kind>
struct Slot final : AnySlot {
    LargeVector<T> vector;
    void free() override {
        const std::size_t bytes = vector.capacity() * sizeof(T);
        t_kept_bytes -= bytes;
        release_in_process(bytes);
        LargeVector<T>().swap(vector);
    }
    ~Slot() override {
        free();
        t_ended = true;
    }
};

template <class T, int Kind>
Slot<T, Kind>* slot() {
    if (t_ended) return nullptr;
    thread_local Slot<T, Kind> slot;
    return &slot;
}

}  // namespace detail

// An empty vector with room for at least `count` elements when one of kind (T, Kind) is kept and
// `count` elements are worth keeping; else an empty vector without storage.
template <class T, int Kind = kArchiveArray>
[[nodiscard]] LargeVector<T> take(std::size_t count) {
    if (count < kKeepFrom / sizeof(T)) return {};
    auto* slot = detail::slot<T, Kind>();
    if (slot == nullptr || slot->vector.capacity() < count) return {};
    const std::size_t bytes = slot->vector.capacity() * sizeof(T);
    detail::t_kept_bytes -= bytes;
    detail::release_in_process(bytes);
    LargeVector<T> taken = std::move(slot->vector);  // leaves the slot empty, without storage
    taken.clear();
    return taken;
}

// Keeps `vector`'s storage for the next `take` of its kind when it fits the bounds above; else
// leaves `vector` as it was, for its owner to free.
template <class T, int Kind = kArchiveArray>
void keep(LargeVector<T>&& vector) {
    const std::size_t bytes = vector.capacity() * sizeof(T);
    if (bytes < kKeepFrom) return;
    auto* slot = detail::slot<T, Kind>();
    if (slot == nullptr) return;
    const std::size_t held = slot->vector.capacity() * sizeof(T);
    if (bytes <= held || detail::t_kept_bytes - held + bytes > kKeepAtMost) return;
    if (!detail::reserve_in_process(bytes - held)) return;
    detail::t_kept_bytes += bytes - held;
    slot->vector = std::move(vector);  // frees the smaller one held before
    slot->vector.clear();
}

// Frees what the calling thread keeps: its next parse or write allocates afresh.
inline void free_kept() {
    if (detail::t_ended) return;
    for (detail::AnySlot* slot = detail::t_newest_slot; slot != nullptr; slot = slot->older) slot->free();
}

// Bytes kept by the calling thread.
[[nodiscard]] inline std::size_t bytes_kept() { return detail::t_kept_bytes; }

// Bytes kept by all threads together.
[[nodiscard]] inline std::size_t bytes_kept_in_process() {
    return detail::g_kept_in_process.load(std::memory_order_relaxed);
}

// A vector of kind (T, Kind) whose storage is taken from and given back to this thread's kept
// arrays: for a table that lives for one call.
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

}  // namespace hsd::kept
