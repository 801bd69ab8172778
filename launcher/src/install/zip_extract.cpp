#include "launcher/src/install/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_path.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failure of the close (a delayed write error).
    [[nodiscard]] common::Result<void> close() {
        if (::close(release()) != 0 && errno != EINTR) return std::unexpected(common::Error::last_os_error());
        return {};
    }

private:
    int fd_;
};

common::Result<void> extract_file(int archive, const CentralEntry& entry, const fs::path& target) {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    // O_NOFOLLOW: whatever lies at the target, we never write through a link.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return std::unexpected(common::Error::last_os_error());
    TRY_VOID(read_entry_data(archive, entry, kChunk,
                             [&](const char* data, std::size_t size) { return write_all(out.get(), data, size); }));
    if (auto mode = unix_file_mode(entry)) {
        if (::fchmod(out.get(), *mode) != 0) return std::unexpected(common::Error::last_os_error());
    }
    return out.close();
}


// Refuses an archive whose entries would not fit on the destination's file system (measured
// at its nearest existing folder) before anything is written.
common::Result<void> check_free_space(const std::vector<CentralEntry>& entries, const fs::path& destination) {
    std::uint64_t needed = 0;
    for (const auto& e : entries) needed += std::min<std::uint64_t>(e.size, UINT64_MAX - needed);
    fs::path probe = destination;
    struct statvfs vfs {};
    while (::statvfs(probe.c_str(), &vfs) != 0) {
        if (errno != ENOENT || !probe.has_relative_path() || probe == probe.parent_path()) return {};
        probe = probe.parent_path();
    }
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (needed > free)
        return std::unexpected(other_error(fmt::format(
            "not enough free space to unpack {}: {} bytes needed, {} bytes free", destination.filename().string(),
            needed, free)));
    return {};
}

common::Result<void> extract_entries(int archive, const std::vector<CentralEntry>& entries,
                                     const fs::path& destination) {
    {
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    for (const CentralEntry& entry : entries) {
        TRY_VOID(check_readable(entry));
        const std::string& name = entry.name;
        std::optional<fs::path> relative;
        if (name.find('\0') == std::string::npos) relative = enclosed_path(name);
        if (!relative) return std::unexpected(other_error(fmt::format("unsafe path in zip: {}", shown_name(name))));
        fs::path target = destination / *relative;

        if (names_folder(name)) {
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(io_error(ec));
            continue;
        }
        TRY_VOID(extract_file(archive, entry, target));
    }
    return {};
}

}  // namespace

common::Result<void> extract_zip(const fs::path& archive, const fs::path& destination) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    common::Fd owned(fd);
    // Every name, size and byte comes from this one reading of the directory.
    auto entries = read_central_directory(fd);
    if (!entries) return std::unexpected(entries.error());
    TRY_VOID(check_entries(fd, *entries));
    TRY_VOID(check_free_space(*entries, destination));

    // A failed extraction leaves nothing behind: a partial build could fill the disk until the
    // next install, and nobody can use it.
    struct stat before {};
    const bool existed = ::lstat(destination.c_str(), &before) == 0;
    auto extracted = extract_entries(fd, *entries, destination);
    if (!extracted && !existed) {
        std::error_code ec;
        fs::remove_all(destination, ec);
    }
    return extracted;
}

}  // namespace launcher::installer
