#pragma once
// The file-system calls of the launcher and the library, each made again for as long as the
// system answers EINTR: a signal that arrives while the call waits (a handler installed without
// SA_RESTART, a file system such as FUSE or NFS that lets a wait be interrupted, a tracer) says
// nothing about the file, and must not reach the player as a failed save or a damaged read.
// Each wrapper has the signature and the answer of the call it is named after (errno set on
// failure), so a call site changes only its name.
//
// close(2) is not among them: on Linux the descriptor is released even when close answers EINTR,
// and closing it again could close a descriptor another thread has just been given (Fd::close
// takes that EINTR as success).

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace common::sys {

namespace detail {
template <class Call>
inline auto again(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}
}  // namespace detail

inline int open(const char* path, int flags, mode_t mode = 0) {
    return detail::again([&] { return ::open(path, flags, mode); });
}
inline int openat(int dir, const char* path, int flags, mode_t mode = 0) {
    return detail::again([&] { return ::openat(dir, path, flags, mode); });
}
inline ssize_t read(int fd, void* buffer, size_t size) {
    return detail::again([&] { return ::read(fd, buffer, size); });
}
inline ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    return detail::again([&] { return ::pread(fd, buffer, size, offset); });
}
inline ssize_t write(int fd, const void* bytes, size_t size) {
    return detail::again([&] { return ::write(fd, bytes, size); });
}
inline int stat(const char* path, struct ::stat* st) {
    return detail::again([&] { return ::stat(path, st); });
}
inline int lstat(const char* path, struct ::stat* st) {
    return detail::again([&] { return ::lstat(path, st); });
}
inline int fstat(int fd, struct ::stat* st) {
    return detail::again([&] { return ::fstat(fd, st); });
}
inline int fstatat(int dir, const char* path, struct ::stat* st, int flags) {
    return detail::again([&] { return ::fstatat(dir, path, st, flags); });
}
inline int rename(const char* from, const char* to) {
    return detail::again([&] { return ::rename(from, to); });
}
inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return detail::again([&] { return ::renameat(from_dir, from, to_dir, to); });
}
inline int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return detail::again([&] { return ::renameat2(from_dir, from, to_dir, to, flags); });
}
inline int mkdir(const char* path, mode_t mode) {
    return detail::again([&] { return ::mkdir(path, mode); });
}
inline int mkdirat(int dir, const char* path, mode_t mode) {
    return detail::again([&] { return ::mkdirat(dir, path, mode); });
}
inline int unlink(const char* path) {
    return detail::again([&] { return ::unlink(path); });
}
inline int unlinkat(int dir, const char* path, int flags) {
    return detail::again([&] { return ::unlinkat(dir, path, flags); });
}
inline int rmdir(const char* path) {
    return detail::again([&] { return ::rmdir(path); });
}
inline int fsync(int fd) {
    return detail::again([&] { return ::fsync(fd); });
}
inline int syncfs(int fd) {
    return detail::again([&] { return ::syncfs(fd); });
}
inline int ftruncate(int fd, off_t size) {
    return detail::again([&] { return ::ftruncate(fd, size); });
}
inline int fchmod(int fd, mode_t mode) {
    return detail::again([&] { return ::fchmod(fd, mode); });
}
inline int fchmodat(int dir, const char* path, mode_t mode, int flags) {
    return detail::again([&] { return ::fchmodat(dir, path, mode, flags); });
}
inline int flock(int fd, int operation) {
    return detail::again([&] { return ::flock(fd, operation); });
}
inline int fcntl_dupfd(int fd) {
    return detail::again([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}
inline int access(const char* path, int mode) {
    return detail::again([&] { return ::access(path, mode); });
}
inline ssize_t readlink(const char* path, char* buffer, size_t size) {
    return detail::again([&] { return ::readlink(path, buffer, size); });
}

// std::filesystem::remove_all, started again after an EINTR (what it removed stays removed).
inline std::uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec) {
    for (;;) {
        const std::uintmax_t removed = std::filesystem::remove_all(path, ec);
        if (ec != std::errc::interrupted) return removed;
    }
}

}  // namespace common::sys
