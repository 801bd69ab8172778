#pragma once
// Large buffers that are about to be filled at once: each first touch of a small page costs a
// fault, which on a virtual machine can take longer than filling the page, and tables read at
// random spread over more small pages than the processor keeps translations for. Buffers of
// megabytes are better backed by the OS's huge pages. Only a hint: where the OS has none to give,
// or refuses, the memory behaves as before.

#include <cstddef>
#include <vector>

namespace common {

// Asks for huge pages under the whole huge pages inside [begin, begin + size) that are not yet
// touched, and has the OS fill in the small pages at either end in one call rather than one fault
// each. Buffers under 32 MiB are left alone. Never changes the memory's contents.
void advise_huge_pages(void* begin, std::size_t size) noexcept;

// The element count to reserve for `count` elements of `element_size` bytes so that the heap hands
// out whole huge pages: where the buffer would start and end inside one, the pages of those ends
// could not be huge. `count` itself where that does not apply.
[[nodiscard]] std::size_t huge_page_capacity(std::size_t count, std::size_t element_size) noexcept;

// `vector.reserve` for `count` elements, the new storage advised as above: for a fresh vector that
// is then filled to `count` elements.
template <class T, class Allocator>
void reserve_on_huge_pages(std::vector<T, Allocator>& vector, std::size_t count) {
    vector.reserve(huge_page_capacity(count, sizeof(T)));
    advise_huge_pages(vector.data(), vector.capacity() * sizeof(T));
}

// `size` bytes (at least 1) of zero-filled memory in a mapping of their own, straight from the OS
// and given back to it by `unmap_pages` at once: the heap may keep a freed block of megabytes
// resident for good. From 2 MiB on it starts on a huge page boundary and asks for huge pages. In
// AddressSanitizer's builds, reads and writes past `size` and after `unmap_pages` are reported.
// Throws std::bad_alloc when there is no memory, as `new` would.
[[nodiscard]] void* map_pages(std::size_t size);
// Gives back what `map_pages(size)` returned, with the same `size`.
void unmap_pages(void* begin, std::size_t size) noexcept;

// Zero-filled scratch memory, aligned to a cache line: a large one comes straight from the OS, on
// huge pages where it can, and needs no clearing; a small one from the heap. Throws std::bad_alloc
// when there is no memory, as a vector would.
class ZeroedBuffer {
public:
    explicit ZeroedBuffer(std::size_t size);
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
    ~ZeroedBuffer();

    [[nodiscard]] void* data() const { return data_; }

private:
    void* data_ = nullptr;
    void* mapping_ = nullptr;  // null: `data_` is from the heap
    std::size_t mapped_ = 0;
};

}  // namespace common
