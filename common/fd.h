#pragma once
// A move-only owner of a file descriptor and the few whole-buffer I/O loops built on it. Every
// loop retries EINTR and partial transfers; failures carry the OS error.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // open(2) with O_CLOEXEC added; the OS error on failure.
    [[nodiscard]] static Result<Fd> open(const std::filesystem::path& path, int flags, int mode = 0);
    // openat(2) relative to the folder open as `dir_fd`, with O_CLOEXEC added.
    [[nodiscard]] static Result<Fd> open_at(int dir_fd, const std::filesystem::path& path, int flags, int mode = 0);

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports a failure of the close itself (a delayed write error).
    [[nodiscard]] Result<void> close();

private:
    int fd_ = -1;
};

[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);
// Reads from the current offset to the end.
[[nodiscard]] Result<std::string> read_to_end(int fd);
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Far above any settings or list file of ours, far below what would strain memory.
inline constexpr std::size_t kSmallFileMax = std::size_t{16} << 20;

// The whole of a small file that someone else may have put in place (the player's folders): the
// open never waits (a FIFO without a writer, a device), anything but a regular file is refused (a
// folder with EISDIR, as reading it would fail), and a file longer than `max_bytes` is refused
// before its bytes are read; a file that grows while it is read stops at the cap too. A missing file keeps its ENOENT (Error::is_not_found).
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kSmallFileMax);

}  // namespace common
