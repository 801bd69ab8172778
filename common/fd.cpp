/*
 * Wraps the descriptor calls of common::sys in Fd ownership and in loops that move whole buffers,
 * each retrying EINTR and short transfers and turning a failure into an Error from the current
 * errno. read_small_file puts type and size checks in front of the same read loop, bounding how
 * much a file placed by someone else can make it read.
 */
#include "common/fd.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace common {

Result<Fd> Fd::open(const std::filesystem::path& path, int flags, int mode) {
    // O_CLOEXEC is always added so the descriptor does not pass into programs this process
    // executes.
    const int fd = common::sys::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error::last_os_error());
    return Fd(fd);
}

Result<Fd> Fd::open_at(int dir_fd, const std::filesystem::path& path, int flags, int mode) {
    const int fd = common::sys::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error::last_os_error());
    return Fd(fd);
}

void Fd::reset(int fd) {
    // Errors of this close are ignored; close() is the way to see them.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> Fd::close() {
    // EINTR from close still releases the descriptor on Linux; it is no failure of the data.
    if (::close(release()) != 0 && errno != EINTR) return std::unexpected(Error::last_os_error());
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = common::sys::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_to_end(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = common::sys::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::last_os_error());
        }
        // A read of zero bytes is end of file.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd file = TRY(Fd::open(path, O_RDONLY));
    return read_to_end(file.get());
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps the open from waiting and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    Fd file = TRY(Fd::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (common::sys::fstat(file.get(), &st) != 0) return std::unexpected(Error::last_os_error());
    // A folder answers as a read of it would (EISDIR), so its readers keep the system's words.
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error(path.native() + " is not a regular file"));
    const auto too_large = [&] {
        return Error(path.native() + " is larger than " + std::to_string(max_bytes) + " bytes");
    };
    // The size known at open is checked before any byte is read, so the reserve below is at most
    // max_bytes.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        // One byte past the cap tells a file that grew beyond it from one that ends there.
        const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
        const ssize_t n = common::sys::read(file.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::last_os_error());
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return std::unexpected(too_large());
    }
}

}  // namespace common
