#pragma once
// Vectors for the arrays of megabytes that archive parses and writes fill: those that stay with the
// process for a later call (hsd/kept_buffers.h), and those that are freed.
//
// The heap is the wrong home for them. glibc raises its mmap threshold to the size of every
// mapped block that is freed (up to 32 MiB) and its trim threshold to twice that, for the whole
// process: once a file of 12 MB is freed, later arrays of a few megabytes come from the calling
// thread's own arena, and when they are freed the arena keeps up to 24 MB resident for good
// (malloc_trim does not shrink a thread arena's top). Mapped on their own, a freed array goes back
// to the OS at once, and of these arrays only the kept ones stay resident. The library must not
// change its host's allocator settings, so that is done here rather than by mallopt.
//
// PageAllocator is stateless: any two compare equal, and storage moves freely between vectors.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/huge_pages.h"

namespace hsd {

// Arrays of this many bytes or more are mapped on their own; the heap recycles smaller ones by itself.
inline constexpr std::size_t kLargeArrayFrom = std::size_t{256} << 10;

namespace kept {
// Told of every array mapped on its own once it is, and of every one before it is given back
// (hsd/kept_buffers.h): what the process holds in them bounds what it keeps.
void note_mapped(std::size_t bytes) noexcept;
void note_unmapped(std::size_t bytes) noexcept;
}  // namespace kept

template <class T>
class PageAllocator {
public:
    using value_type = T;

    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count < kLargeArrayFrom / sizeof(T)) return std::allocator<T>().allocate(count);
        if (count > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>())) throw std::bad_array_new_length();
        T* const storage = static_cast<T*>(common::map_pages(count * sizeof(T)));
        kept::note_mapped(count * sizeof(T));
        return storage;
    }

    void deallocate(T* storage, std::size_t count) noexcept {
        if (count < kLargeArrayFrom / sizeof(T))
            std::allocator<T>().deallocate(storage, count);
        else {
            kept::note_unmapped(count * sizeof(T));
            common::unmap_pages(storage, count * sizeof(T));
        }
    }
};

template <class T, class U>
bool operator==(const PageAllocator<T>& /*a*/, const PageAllocator<U>& /*b*/) noexcept {
    return true;
}

template <class T>
using LargeVector = std::vector<T, PageAllocator<T>>;

// Room for `extra` more elements, the capacity at least doubled when it grows. A vector whose
// allocator is not std::allocator moves its elements to new storage one by one, which for bytes
// is several times slower than the one memcpy here.
template <class T>
void reserve_more(LargeVector<T>& vector, std::size_t extra) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (extra <= vector.capacity() - vector.size()) return;
    if (extra > vector.max_size() - vector.size()) throw std::length_error("LargeVector too long");
    LargeVector<T> larger;
    larger.reserve(std::max(vector.size() + extra, 2 * vector.capacity()));
    larger.resize(vector.size());
    if (!vector.empty()) std::memcpy(larger.data(), vector.data(), vector.size() * sizeof(T));
    vector.swap(larger);
}

// Appends a copy of `items`, which must not lie in `vector`, in one memcpy: such a vector would
// also copy them one by one. Growing to size clears the new elements first, in one memset.
template <class T>
void append_copy(LargeVector<T>& vector, std::span<const T> items) {
    if (items.empty()) return;
    reserve_more(vector, items.size());
    const std::size_t at = vector.size();
    vector.resize(at + items.size());
    std::memcpy(vector.data() + at, items.data(), items.size() * sizeof(T));
}

// A copy of `items`, made as above.
template <class T>
[[nodiscard]] LargeVector<T> large_copy(std::span<const T> items) {
    LargeVector<T> copy;
    copy.reserve(items.size());
    append_copy(copy, items);
    return copy;
}

}  // namespace hsd
