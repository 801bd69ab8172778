#include "launcher/src/install/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <memory>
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

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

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

common::Error code_error(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    common::Error out(zip_error_strerror(&err));
    zip_error_fini(&err);
    return out;
}

common::Error archive_error(zip_t* za) { return common::Error(zip_error_strerror(zip_get_error(za))); }

// The permission bits to give an extracted file, when the archive recorded Unix attributes for
// a regular file. A zero mode means the writer recorded none (unzip reads it the same way).
std::optional<mode_t> unix_file_mode(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return std::nullopt;
    if (opsys != ZIP_OPSYS_UNIX) return std::nullopt;
    mode_t mode = attributes >> 16;
    if (mode == 0) return std::nullopt;
    if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) return std::nullopt;
    return mode & 0755;
}

common::Result<void> extract_file(zip_t* za, zip_uint64_t index, zip_file_t* entry, const fs::path& target,
                                  std::vector<char>& buffer) {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    // O_NOFOLLOW: whatever lies at the target, we never write through a link.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return std::unexpected(common::Error::last_os_error());
    for (;;) {
        // Read until the reader says the data ended: the CRC-32 is compared only then.
        zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(common::Error(zip_file_strerror(entry)));
        if (n == 0) break;
        TRY_VOID(write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)));
    }
    if (auto mode = unix_file_mode(za, index)) {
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

common::Result<void> extract_entries(zip_t* za, const std::vector<CentralEntry>& entries,
                                     const fs::path& destination) {
    {
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    std::vector<char> buffer(kChunk);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(archive_error(za));
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            return std::unexpected(code_error(ZIP_ER_COMPNOTSUPP));
        Entry entry(zip_fopen_index(za, index, 0));
        if (!entry) return std::unexpected(archive_error(za));

        // libzip hands names out as C strings: one with a NUL in it would be cut short.
        const std::string& name = entries[i].name;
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
        TRY_VOID(extract_file(za, index, entry.get(), target, buffer));
    }
    return {};
}

}  // namespace

common::Result<void> extract_zip(const fs::path& archive, const fs::path& destination) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    common::Fd checks(fd);  // our own reads of the directory and the local headers
    // With consistency checks, every local header is read and compared with its central entry
    // before anything is written: a wrong signature is refused here. Info-ZIP's ZIP64 archives
    // fail the comparison although they are valid (their local headers ask for a newer version
    // than their central entries); those are opened again without it. Either way the local
    // headers and the names are then checked by our own reading of the directory.
    int code = 0;
    Archive za;
    for (int flags : {ZIP_CHECKCONS, 0}) {
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return std::unexpected(common::Error::last_os_error());
        ::lseek(dup, 0, SEEK_SET);
        za.reset(zip_fdopen(dup, flags, &code));
        if (za) break;
        ::close(dup);  // still ours when the open failed
        if (code != ZIP_ER_INCONS) return std::unexpected(code_error(code));
    }
    if (!za) return std::unexpected(code_error(code));

    auto entries = read_central_directory(fd);
    if (!entries) return std::unexpected(entries.error());
    if (static_cast<zip_int64_t>(entries->size()) != zip_get_num_entries(za.get(), 0))
        return std::unexpected(code_error(ZIP_ER_INCONS));
    TRY_VOID(check_entries(fd, *entries));
    TRY_VOID(check_free_space(*entries, destination));

    // A failed extraction leaves nothing behind: a partial build could fill the disk until the
    // next install, and nobody can use it.
    struct stat before {};
    const bool existed = ::lstat(destination.c_str(), &before) == 0;
    auto extracted = extract_entries(za.get(), *entries, destination);
    if (!extracted && !existed) {
        std::error_code ec;
        fs::remove_all(destination, ec);
    }
    return extracted;
}

}  // namespace launcher::installer
