#include "launcher/src/install/zip_central.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "launcher/src/install/file_io.h"

namespace launcher::installer {
namespace {

constexpr std::uint32_t kLocalMagic = 0x04034b50;
constexpr std::uint32_t kCentralMagic = 0x02014b50;
constexpr std::uint32_t kEndMagic = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorMagic = 0x07064b50;
constexpr std::uint32_t kEnd64Magic = 0x06064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xffff;

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

common::Error damaged(const std::string& what) { return other_error(fmt::format("Not a zip archive: {}", what)); }
common::Error inconsistent(std::string what) { return other_error("Zip archive inconsistent: " + what); }

common::Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(common::Error::last_os_error());
        if (n == 0) return std::unexpected(damaged("unexpected end of file"));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The name as it may be shown in a message: a NUL byte written as \0.
}  // namespace

std::string shown_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

common::Result<std::vector<CentralEntry>> read_central_directory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(common::Error::last_os_error());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < kEndSize) return std::unexpected(damaged("no end of central directory"));
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
    const std::uint64_t tail_start = file_size - tail_size;
    const std::string tail = TRY(read_at(fd, tail_start, tail_size));
    std::size_t end = std::string::npos;
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (le(bytes_of(tail) + i, 4) == kEndMagic) {
            end = i;
            break;
        }
    }
    if (end == std::string::npos) return std::unexpected(damaged("no end of central directory"));
    const unsigned char* e = bytes_of(tail) + end;
    std::uint64_t count = le(e + 10, 2);
    std::uint64_t cd_size = le(e + 12, 4);
    std::uint64_t cd_offset = le(e + 16, 4);
    const std::uint64_t end_pos = tail_start + end;
    if (end_pos >= 20) {
        const std::string locator = TRY(read_at(fd, end_pos - 20, 20));
        if (le(bytes_of(locator), 4) == kEnd64LocatorMagic) {
            const std::uint64_t end64_pos = le(bytes_of(locator) + 8, 8);
            if (end64_pos > file_size || file_size - end64_pos < 56) return std::unexpected(damaged("bad ZIP64 end record"));
            const std::string end64 = TRY(read_at(fd, end64_pos, 56));
            if (le(bytes_of(end64), 4) != kEnd64Magic) return std::unexpected(damaged("bad ZIP64 end record"));
            count = le(bytes_of(end64) + 32, 8);
            cd_size = le(bytes_of(end64) + 40, 8);
            cd_offset = le(bytes_of(end64) + 48, 8);
        }
    }
    if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / 46)
        return std::unexpected(damaged("central directory out of bounds"));
    const std::string cd = TRY(read_at(fd, cd_offset, static_cast<std::size_t>(cd_size)));

    std::vector<CentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - pos < 46) return std::unexpected(damaged("central directory truncated"));
        const unsigned char* c = bytes_of(cd) + pos;
        if (le(c, 4) != kCentralMagic) return std::unexpected(damaged("bad central directory entry"));
        const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        if (cd.size() - pos - 46 < name_len + extra_len + comment_len)
            return std::unexpected(damaged("central directory truncated"));
        CentralEntry entry;
        entry.name.assign(cd, pos + 46, name_len);
        std::uint64_t csize = le(c + 20, 4);
        entry.size = le(c + 24, 4);
        entry.local_offset = le(c + 42, 4);
        // ZIP64 extra field: the 64-bit values of exactly those fields that are all ones.
        const unsigned char* x = c + 46 + name_len;
        for (std::size_t off = 0; off + 4 <= extra_len;) {
            const std::size_t id = le(x + off, 2), len = le(x + off + 2, 2);
            if (off + 4 + len > extra_len) break;
            if (id == 0x0001) {
                const unsigned char* v = x + off + 4;
                std::size_t left = len;
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xffffffffu || left < 8) return;
                    field = le(v, 8);
                    v += 8;
                    left -= 8;
                };
                take(entry.size);
                take(csize);
                take(entry.local_offset);
            }
            off += 4 + len;
        }
        entries.push_back(std::move(entry));
        pos += 46 + name_len + extra_len + comment_len;
    }
    return entries;
}

common::Result<void> check_entries(int fd, const std::vector<CentralEntry>& entries) {
    std::unordered_set<std::string_view> names;
    for (const auto& entry : entries) {
        if (!names.insert(entry.name).second)
            return std::unexpected(inconsistent(fmt::format("entry name given twice: {}", shown_name(entry.name))));
        auto head = read_at(fd, entry.local_offset, 30);
        if (!head || le(bytes_of(*head), 4) != kLocalMagic)
            return std::unexpected(damaged(fmt::format("no local header for {}", shown_name(entry.name))));
        const std::size_t name_len = le(bytes_of(*head) + 26, 2);
        auto name = read_at(fd, entry.local_offset + 30, name_len);
        if (!name || *name != entry.name)
            return std::unexpected(inconsistent(fmt::format("local header of {} names another entry", shown_name(entry.name))));
    }
    return {};
}

}  // namespace launcher::installer
