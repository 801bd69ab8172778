#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common/huge_pages.h"

namespace common {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below a few huge pages the faults saved do not pay for the calls, and small buffers usually come
// from the allocator's heap, whose mapping the advice would split.
constexpr std::size_t kWorthIt = 4 * kHugePage;
constexpr std::size_t kCacheLine = 64;

}  // namespace

void advise_huge_pages(void* begin, std::size_t size) noexcept {
    if (begin == nullptr || size < kWorthIt) return;
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(kHugePage - 1);
    if (to <= from) return;
    // A refusal (no transparent huge pages in this kernel, a mapping that cannot take them) leaves
    // ordinary pages, which is all the caller could do anyway.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

ZeroedBuffer::ZeroedBuffer(std::size_t size) {
    if (size < kWorthIt) {
        data_ = ::operator new(size == 0 ? 1 : size, std::align_val_t{kCacheLine});
        std::memset(data_, 0, size);
        return;
    }
    // One huge page more than asked for, so that the buffer can start on a huge page boundary.
    if (size > SIZE_MAX - kHugePage) throw std::bad_alloc();
    mapped_ = size + kHugePage;
    mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    const auto from = (reinterpret_cast<std::uintptr_t>(mapping_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<void*>(from);
    advise_huge_pages(data_, size);
}

ZeroedBuffer::~ZeroedBuffer() {
    if (mapping_ != nullptr)
        ::munmap(mapping_, mapped_);
    else
        ::operator delete(data_, std::align_val_t{kCacheLine});
}

}  // namespace common
