#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common/address_sanitizer.h"
#include "common/huge_pages.h"

#ifdef GLISSO_ADDRESS_SANITIZER
#include <pthread.h>

#include <deque>
#include <mutex>
#include <utility>
#endif

namespace common {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// glibc maps every block from 32 MiB on (its largest threshold) on its own, fresh and untouched;
// a smaller one may come from its heap, already faulted in, whose mapping the advice would only
// split.
constexpr std::size_t kWorthIt = 16 * kHugePage;
// A scratch buffer is mapped on its own from a few huge pages on; below that the calls cost more
// than the faults they save.
constexpr std::size_t kMapFrom = 4 * kHugePage;
constexpr std::size_t kCacheLine = 64;
constexpr std::uintptr_t kPage = 4096;

void advise_fresh(void* begin, std::size_t size) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const auto from = (start + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = (start + size) & ~(kHugePage - 1);
    if (to <= from) return;
    // A refusal (no transparent huge pages or no populating in this kernel, a mapping that cannot
    // take them) leaves ordinary pages faulted in one by one, which is all the caller could do.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    const auto page_start = start & ~std::uintptr_t{kPage - 1};
    if (page_start < from) (void)::madvise(reinterpret_cast<void*>(page_start), from - page_start, MADV_POPULATE_WRITE);
    if (to < start + size) (void)::madvise(reinterpret_cast<void*>(to), start + size - to, MADV_POPULATE_WRITE);
}

// Huge pages under whole huge pages of a fresh mapping of our own; nothing is populated (the
// caller may touch only part of it).
void advise_fresh_huge(void* begin, std::size_t size) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const auto to = (start + size) & ~(kHugePage - 1);
    // A refusal leaves ordinary pages, as without the call.
    if (to > start) (void)::madvise(begin, to - start, MADV_HUGEPAGE);
}

}  // namespace

void advise_huge_pages(void* begin, std::size_t size) noexcept {
    if (begin != nullptr && size >= kWorthIt) advise_fresh(begin, size);
}

std::size_t huge_page_capacity(std::size_t count, std::size_t element_size) noexcept {
    if (element_size == 0 || count > (SIZE_MAX - kHugePage) / element_size || count * element_size < kWorthIt)
        return count;
    // glibc maps a large block on its own: the request, its 16 bytes of header and its size word
    // rounded up to whole pages. A request of whole huge pages less 32 bytes makes that mapping
    // whole huge pages, which the kernel places on a huge page boundary.
    constexpr std::size_t kBlockOverhead = 32;
    const std::size_t pages = (count * element_size + kBlockOverhead + kHugePage - 1) / kHugePage;
    return (pages * kHugePage - kBlockOverhead) / element_size;
}

namespace {

// AddressSanitizer does not see into memory mapped by hand, so in its builds the mappings are
// checked by the pages themselves: the bytes past the end of what was asked for are poisoned, an
// inaccessible page follows each mapping, and a mapping given back stays reserved, inaccessible
// and without memory behind it, for a while, so that a late use faults rather than reading what
// was mapped there next. Freed pages are gone at once all the same: the memory rule holds in
// these builds too.
#ifdef GLISSO_ADDRESS_SANITIZER
constexpr std::size_t kGuard = kPage;
// Address space of given-back mappings held inaccessible, oldest given back for good first.
constexpr std::size_t kHeldAtMost = std::size_t{1} << 30;

void guard(void* begin, std::size_t size, std::size_t length) {
    (void)::mprotect(static_cast<char*>(begin) + length, kGuard, PROT_NONE);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(begin) + size, length - size);
}

// A forked child would find it held for good where another thread held it at the fork.
std::mutex* g_held_mutex = nullptr;
std::mutex& held_mutex() {
    static const bool made = [] {
        g_held_mutex = new std::mutex;
        ::pthread_atfork([] { g_held_mutex->lock(); }, [] { g_held_mutex->unlock(); }, [] { g_held_mutex->unlock(); });
        return true;
    }();
    (void)made;
    return *g_held_mutex;
}

void hold_inaccessible(void* begin, std::size_t length) {
    ASAN_UNPOISON_MEMORY_REGION(begin, length - kGuard);
    // Replaces the pages (their memory goes back to the OS) and keeps the range.
    if (::mmap(begin, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
        (void)::munmap(begin, length);
        return;
    }
    static auto* held = new std::deque<std::pair<void*, std::size_t>>;
    static std::size_t held_bytes = 0;
    const std::lock_guard lock(held_mutex());
    held->emplace_back(begin, length);
    held_bytes += length;
    while (held_bytes > kHeldAtMost) {
        (void)::munmap(held->front().first, held->front().second);
        held_bytes -= held->front().second;
        held->pop_front();
    }
}
#else
constexpr std::size_t kGuard = 0;
void guard(void* /*begin*/, std::size_t /*size*/, std::size_t /*length*/) {}
#endif

}  // namespace

void* map_pages(std::size_t size) {
    const std::size_t pages = (size + kPage - 1) & ~std::size_t{kPage - 1};
    if (size == 0 || pages < size || pages > SIZE_MAX - kHugePage - kGuard) throw std::bad_alloc();
    const std::size_t length = pages + kGuard;
    if (pages < kHugePage) {
        void* const mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw std::bad_alloc();
        guard(mapping, size, pages);
        return mapping;
    }
    // From one huge page on, the mapping starts on a huge page boundary and asks for huge pages:
    // its first touch costs one fault per 2 MiB rather than per 4 KiB, and the kernel clears a
    // huge page in a fraction of the time of its 512 small ones. Mapped a huge page longer, then
    // cut to its place.
    void* const mapping = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const auto from = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (from > start) (void)::munmap(mapping, from - start);
    if (start + kHugePage > from) (void)::munmap(reinterpret_cast<void*>(from + length), start + kHugePage - from);
    advise_fresh_huge(reinterpret_cast<void*>(from), pages);
    guard(reinterpret_cast<void*>(from), size, pages);
    return reinterpret_cast<void*>(from);
}

void unmap_pages(void* begin, std::size_t size) noexcept {
    const std::size_t length = ((size + kPage - 1) & ~std::size_t{kPage - 1}) + kGuard;
#ifdef GLISSO_ADDRESS_SANITIZER
    hold_inaccessible(begin, length);
#else
    (void)::munmap(begin, length);
#endif
}

ZeroedBuffer::ZeroedBuffer(std::size_t size) {
    if (size < kMapFrom) {
        data_ = ::operator new(size == 0 ? 1 : size, std::align_val_t{kCacheLine});
        std::memset(data_, 0, size);
        return;
    }
    // Whole huge pages, and one more so that the buffer can start on a huge page boundary.
    if (size > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
    mapping_ = map_pages(whole + kHugePage);
    mapped_ = whole + kHugePage;
    const auto from = (reinterpret_cast<std::uintptr_t>(mapping_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<void*>(from);
    advise_fresh(data_, whole);
}

ZeroedBuffer::~ZeroedBuffer() {
    if (mapping_ != nullptr)
        unmap_pages(mapping_, mapped_);
    else
        ::operator delete(data_, std::align_val_t{kCacheLine});
}

}  // namespace common
