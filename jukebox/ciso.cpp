/*
 * Maps a disc offset to its position in a CISO file, whose stored blocks are packed in disc order
 * after the header.
 */
#include "jukebox/ciso.h"

#include <algorithm>

namespace jukebox {

std::optional<std::uint64_t> map_disc_offset(const std::optional<CisoLayout>& layout, std::uint64_t offset) {
    if (!layout) return offset;
    // A block size of 0 describes no mapping at all.
    if (layout->block_size == 0) return std::nullopt;
    const std::uint64_t block = offset / layout->block_size;
    if (block >= kCisoMapSize || layout->map[block] == 0) return std::nullopt;
    // Each unstored block before this one shifts it down by one block. With block size 0x800 and
    // map 1,0,1, offset 0x1004 lies in block 2 and maps to 0x1004 - 0x800 + 0x8000 = 0x8804.
    const auto absent = static_cast<std::uint64_t>(
        std::count(layout->map.begin(), layout->map.begin() + static_cast<std::ptrdiff_t>(block), 0));
    return offset - absent * layout->block_size + kCisoHeaderSize;
}

}  // namespace jukebox
