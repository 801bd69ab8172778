/*
 * Opens a disc image for reading, tells a plain image from a CISO one by signature bytes, and
 * reads a CISO's block size and map. Failures carry a kind (seek or read) and the underlying
 * cause. detect_disc_kind and read_disc_layout move the file position, so callers seek before any
 * later read.
 */
#include "jukebox/disc.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace jukebox {
namespace {

constexpr std::uint8_t kDiscMagic[4] = {0xC2, 0x33, 0x9F, 0x3D};
constexpr std::uint8_t kCisoMagic[4] = {'C', 'I', 'S', 'O'};

std::unexpected<DiscError> failed(DiscError::Kind kind, common::Error cause) {
    return std::unexpected(DiscError{kind, std::move(cause)});
}

}  // namespace

common::Result<DiscFile> DiscFile::open(const std::filesystem::path& path) {
    // Non-blocking only while opening: a FIFO in place of the image must not hold the emulator's
    // thread until some writer appears (reading it then meets its end at once).
    auto fd = common::Fd::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    // Clears O_NONBLOCK again so later reads wait for data as usual.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return std::unexpected(common::Error::last_os_error());
    return DiscFile(std::move(*fd));
}

std::expected<void, DiscError> DiscFile::seek(std::uint64_t position) {
    // Positions above INT64_MAX cannot be given to lseek and are reported as an EINVAL seek error.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return failed(DiscError::Kind::Seek, common::Error::from_errno(EINVAL));
    if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0)
        return failed(DiscError::Kind::Seek, common::Error::last_os_error());
    return {};
}

std::expected<void, DiscError> DiscFile::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // Partial reads loop until the span is full, and EINTR is retried.
        const ssize_t n = ::read(fd_.get(), out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(DiscError::Kind::Read, common::Error::last_os_error());
        }
        // End of file before the span is full is an error, not a short result.
        if (n == 0) return failed(DiscError::Kind::Read, common::Error(kShortReadText));
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::optional<std::uint64_t>, DiscError> DiscFile::remaining_from(std::uint64_t position) const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return failed(DiscError::Kind::Read, common::Error::last_os_error());
    std::uint64_t size = 0;
    // Only regular files and block devices have a known size; any other kind, such as a FIFO,
    // gives an empty optional. With size 100, position 40 leaves 60 and position 150 leaves 0.
    if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        // A device's file size reads 0.
        if (::ioctl(fd_.get(), BLKGETSIZE64, &size) != 0) return failed(DiscError::Kind::Read, common::Error::last_os_error());
    } else {
        return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(position >= size ? 0 : size - position);
}

std::expected<DiscKind, DiscError> detect_disc_kind(DiscFile& file) {
    std::uint8_t start[4], at_1c[4];
    // Both signatures are read before either is checked, so a file shorter than 0x20 bytes fails
    // as a read error rather than Unsupported.
    TRY_VOID(file.seek(0));
    TRY_VOID(file.read_exact(start));
    TRY_VOID(file.seek(0x1C));
    TRY_VOID(file.read_exact(at_1c));
    // The plain signature is checked first, so a file carrying both counts as plain.
    if (std::equal(std::begin(at_1c), std::end(at_1c), kDiscMagic)) return DiscKind::Plain;
    if (std::equal(std::begin(start), std::end(start), kCisoMagic)) return DiscKind::Ciso;
    return DiscKind::Unsupported;
}

std::expected<std::optional<CisoLayout>, DiscError> read_disc_layout(DiscFile& file) {
    const DiscKind kind = TRY(detect_disc_kind(file));
    // Plain and unsupported images alike give no layout rather than an error.
    if (kind != DiscKind::Ciso) return std::optional<CisoLayout>();
    CisoLayout layout;
    std::uint8_t size[4];
    TRY_VOID(file.seek(4));
    TRY_VOID(file.read_exact(size));
    // Little-endian: bytes 00 08 00 00 give 0x800.
    layout.block_size = std::uint32_t{size[0]} | std::uint32_t{size[1]} << 8 | std::uint32_t{size[2]} << 16 |
                        std::uint32_t{size[3]} << 24;
    TRY_VOID(file.seek(8));
    // The map's 32760 bytes from offset 8 end exactly at 0x8000, where the stored blocks begin.
    TRY_VOID(file.read_exact(layout.map));
    return std::optional<CisoLayout>(layout);
}

}  // namespace jukebox
