#pragma once
// CISO images: "CISO", a little-endian u32 block size, a map of one byte per disc block (nonzero:
// stored), and from 0x8000 the stored blocks in disc order.

#include <array>
#include <cstdint>
#include <optional>

namespace jukebox {

inline constexpr std::uint64_t kCisoHeaderSize = 0x8000;
inline constexpr std::size_t kCisoMapSize = 32760;

struct CisoLayout {
    std::uint32_t block_size = 0;
    std::array<std::uint8_t, kCisoMapSize> map{};
};

// The file offset that holds disc offset `offset`: itself without a layout; nothing when its block
// is past the map, not stored, or the block size is 0.
[[nodiscard]] std::optional<std::uint64_t> map_disc_offset(const std::optional<CisoLayout>& layout,
                                                           std::uint64_t offset);

}  // namespace jukebox
