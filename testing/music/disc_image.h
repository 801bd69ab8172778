#pragma once
// Disc images for tests, as sparse files: a plain GameCube image (the disc magic at 0x1C and the
// given contents at their disc offsets, holes elsewhere) and the CISO image of the same disc
// (the "CISO" header with block size and block map, then the stored blocks in disc order).

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

namespace music_fixtures {

inline constexpr std::uint64_t kGameCubeDiscSize = 1'459'978'240;

struct DiscContent {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

struct DiscImage {
    std::uint64_t size = kGameCubeDiscSize;
    std::vector<DiscContent> contents;

    // The disc's byte at `offset` (the magic, a content byte, or 0).
    [[nodiscard]] std::uint8_t byte_at(std::uint64_t offset) const;

    void write_plain(const std::filesystem::path& path) const;
    // Stores block 0 and every block that holds contents, except those in `left_out`.
    void write_ciso(const std::filesystem::path& path, std::uint32_t block_size,
                    const std::set<std::uint64_t>& left_out = {}) const;
};

// Writes `bytes` at `offset` of the file at `path` (made when missing), leaving holes elsewhere.
void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

}  // namespace music_fixtures
