/*
 * Writes the disc that a DiscImage describes, either as a plain sparse file or in CISO form, and
 * reads single bytes of that disc. byte_at, write_plain and write_ciso all place the magic at 0x1C
 * first and then the contents in vector order. A later content therefore overwrites the magic and
 * any earlier content where they overlap. open_for_writing does not truncate, so write_plain and
 * write_ciso set the file length themselves, while write_at keeps whatever the file already holds.
 */
#include "testing/music/disc_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "common/fd.h"

namespace music_fixtures {
namespace {

constexpr std::uint8_t kDiscMagic[4] = {0xC2, 0x33, 0x9F, 0x3D};
constexpr std::uint64_t kCisoHeaderSize = 0x8000;
// The block map uses one byte per block from header offset 8. 8 + 32760 fills the 0x8000-byte
// header exactly, so blocks 32760 and beyond cannot be stored.
constexpr std::uint64_t kCisoMapSize = 32760;

common::Fd open_for_writing(const std::filesystem::path& path) {
    // Opens without O_TRUNC, so an existing file keeps its bytes until a caller truncates it.
    auto fd = common::Fd::open(path, O_WRONLY | O_CREAT, 0644);
    if (!fd) throw std::runtime_error("cannot open " + path.string() + ": " + fd.error().text());
    return std::move(*fd);
}

void pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) throw std::runtime_error("pwrite failed");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

std::uint8_t DiscImage::byte_at(std::uint64_t offset) const {
    std::uint8_t value = 0;
    if (offset >= 0x1C && offset < 0x20) value = kDiscMagic[offset - 0x1C];
    for (const auto& c : contents)
        if (offset >= c.offset && offset - c.offset < c.bytes.size()) value = c.bytes[offset - c.offset];
    return value;
}

void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    const auto fd = open_for_writing(path);
    pwrite_all(fd.get(), bytes.data(), bytes.size(), offset);
}

void DiscImage::write_plain(const std::filesystem::path& path) const {
    const auto fd = open_for_writing(path);
    // Fixes the file at exactly the disc size, with holes wherever nothing is written afterwards.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate failed");
    pwrite_all(fd.get(), kDiscMagic, 4, 0x1C);
    for (const auto& c : contents) pwrite_all(fd.get(), c.bytes.data(), c.bytes.size(), c.offset);
}

void DiscImage::write_ciso(const std::filesystem::path& path, std::uint32_t block_size,
                           const std::set<std::uint64_t>& left_out) const {
    // Block 0 holds the magic, so it is stored even when no content touches it, unless left_out
    // names it.
    std::set<std::uint64_t> stored{0};
    for (const auto& c : contents) {
        if (c.bytes.empty()) continue;
        // Covers the first to the last block a content touches: with a block size of 0x8000,
        // 0x2000 bytes at 0x7000 cover blocks 0 and 1. Empty contents are skipped above, since
        // size - 1 would wrap.
        for (std::uint64_t b = c.offset / block_size; b <= (c.offset + c.bytes.size() - 1) / block_size; ++b)
            stored.insert(b);
    }
    for (const auto b : left_out) stored.erase(b);

    std::vector<std::uint8_t> header(kCisoHeaderSize, 0);
    header[0] = 'C';
    header[1] = 'I';
    header[2] = 'S';
    header[3] = 'O';
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(block_size >> (8 * i));
    for (const auto b : stored)
        if (b < kCisoMapSize) header[8 + b] = 1;

    const auto fd = open_for_writing(path);
    // Needed because the open does not truncate: an older, longer file would otherwise keep its
    // tail.
    if (::ftruncate(fd.get(), 0) != 0) throw std::runtime_error("ftruncate failed");
    pwrite_all(fd.get(), header.data(), header.size(), 0);
    std::uint64_t at = kCisoHeaderSize;
    std::vector<std::uint8_t> block(block_size);
    // A std::set iterates in ascending order, so stored blocks follow the header in disc order,
    // each block_size bytes long, with no space for unstored blocks.
    for (const auto b : stored) {
        if (b >= kCisoMapSize) continue;
        const std::uint64_t base = b * block_size;
        std::fill(block.begin(), block.end(), 0);
        for (std::uint64_t i = 0x1C; i < 0x20; ++i)
            if (i >= base && i - base < block_size) block[i - base] = kDiscMagic[i - 0x1C];
        for (const auto& c : contents) {
            for (std::size_t i = 0; i < c.bytes.size(); ++i) {
                const std::uint64_t o = c.offset + i;
                if (o >= base && o - base < block_size) block[o - base] = c.bytes[i];
            }
        }
        pwrite_all(fd.get(), block.data(), block.size(), at);
        at += block_size;
    }
}

}  // namespace music_fixtures
