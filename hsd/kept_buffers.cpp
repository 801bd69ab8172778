#include "hsd/kept_buffers.h"

#include <new>
#include <unordered_map>

#include "common/fatal.h"

namespace hsd::kept {
namespace {

// The files handed out and not yet given back, by their first byte, whatever their size; guarded
// by the pools' mutex. The storage of each stays in its vector, whose capacity says how large it
// really is.
std::unordered_map<const std::uint8_t*, LargeVector<std::uint8_t>>& files_out() {
    static auto* files = new std::unordered_map<const std::uint8_t*, LargeVector<std::uint8_t>>;
    return *files;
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
    files_out().emplace(bytes, std::move(file));
    return bytes;
}

void free_file_bytes(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr) return;
    LargeVector<std::uint8_t> file;
    {
        const std::lock_guard lock(detail::pool_mutex());
        const auto it = files_out().find(bytes);
        if (it != files_out().end() && it->second.capacity() >= size) {
            file.swap(it->second);
            files_out().erase(it);
        }
    }
    if (file.capacity() == 0) {
#ifdef GLISSO_ADDRESS_SANITIZER
        // The sanitizer's stack of the call at fault, beside the message.
        __sanitizer_print_stack_trace();
#endif
        common::fatal("a game file was given back that the library did not hand out, or given back twice");
    }
    keep(std::move(file));
}

}  // namespace hsd::kept
