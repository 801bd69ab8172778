#include "launcher/src/install/zip_central.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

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
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kStrongEncryption = 0x0040;
constexpr std::uint8_t kMadeOnUnix = 3;

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

common::Error damaged(const std::string& what) { return other_error(fmt::format("Not a zip archive: {}", what)); }
common::Error inconsistent(std::string what) { return other_error("Zip archive inconsistent: " + what); }
common::Error multi_disk() { return other_error("Multi-disk zip archives not supported"); }

common::Result<void> read_exact(int fd, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(common::Error::last_os_error());
        if (n == 0) return std::unexpected(damaged("unexpected end of file"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

common::Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    TRY_VOID(read_exact(fd, offset, out.data(), size));
    return out;
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where the entry's data starts: after its local header, which must be there and carry the
// entry's own name (a header naming another entry would hand out that entry's data).
common::Result<std::uint64_t> data_offset(int fd, const CentralEntry& entry) {
    auto head = read_at(fd, entry.local_offset, 30);
    if (!head || le(bytes_of(*head), 4) != kLocalMagic)
        return std::unexpected(damaged(fmt::format("no local header for {}", shown_name(entry.name))));
    const std::size_t name_len = le(bytes_of(*head) + 26, 2), extra_len = le(bytes_of(*head) + 28, 2);
    auto name = read_at(fd, entry.local_offset + 30, name_len);
    if (!name || *name != entry.name)
        return std::unexpected(inconsistent(fmt::format("local header of {} names another entry", shown_name(entry.name))));
    return entry.local_offset + 30 + name_len + extra_len;
}

common::Error size_mismatch(const CentralEntry& entry, bool larger) {
    return inconsistent(fmt::format("{} holds {} than its declared {} bytes", shown_name(entry.name),
                                    larger ? "more" : "fewer", entry.size));
}

common::Error damaged_data(const CentralEntry& entry, std::string_view what) {
    return other_error(fmt::format("Damaged data in {}: {}", shown_name(entry.name), what));
}

// A raw deflate stream, ended on every way out.
struct Inflater {
    z_stream stream{};
    bool live = false;
    common::Result<void> init(const CentralEntry& entry) {
        if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(damaged_data(entry, "inflate failed"));
        live = true;
        return {};
    }
    ~Inflater() {
        if (live) ::inflateEnd(&stream);
    }
};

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
    // The end record is the last signature in the tail, as every reader that searches from the
    // end takes it. An earlier one whose comment reaches exactly to the end of the file too holds
    // the later one in its comment: the archive then means two builds, one for readers that take
    // the record that fits the file, one for those that take the last.
    std::size_t end = std::string::npos;
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (le(bytes_of(tail) + i, 4) != kEndMagic) continue;
        if (end == std::string::npos) {
            end = i;
        } else if (tail_size - i - kEndSize == le(bytes_of(tail) + i + 20, 2)) {
            return std::unexpected(damaged("more than one end of central directory"));
        }
    }
    if (end == std::string::npos) return std::unexpected(damaged("no end of central directory"));
    const unsigned char* e = bytes_of(tail) + end;
    if (le(e + 4, 2) != 0 || le(e + 6, 2) != 0 || le(e + 8, 2) != le(e + 10, 2)) return std::unexpected(multi_disk());
    std::uint64_t count = le(e + 10, 2);
    std::uint64_t cd_size = le(e + 12, 4);
    std::uint64_t cd_offset = le(e + 16, 4);
    bool zip64 = false;
    const std::uint64_t end_pos = tail_start + end;
    if (end_pos >= 20) {
        const std::string locator = TRY(read_at(fd, end_pos - 20, 20));
        if (le(bytes_of(locator), 4) == kEnd64LocatorMagic) {
            if (le(bytes_of(locator) + 4, 4) != 0 || le(bytes_of(locator) + 16, 4) > 1)
                return std::unexpected(multi_disk());
            const std::uint64_t end64_pos = le(bytes_of(locator) + 8, 8);
            if (end64_pos > file_size || file_size - end64_pos < 56) return std::unexpected(damaged("bad ZIP64 end record"));
            const std::string end64 = TRY(read_at(fd, end64_pos, 56));
            if (le(bytes_of(end64), 4) != kEnd64Magic) return std::unexpected(damaged("bad ZIP64 end record"));
            if (le(bytes_of(end64) + 16, 4) != 0 || le(bytes_of(end64) + 20, 4) != 0 ||
                le(bytes_of(end64) + 24, 8) != le(bytes_of(end64) + 32, 8))
                return std::unexpected(multi_disk());
            count = le(bytes_of(end64) + 32, 8);
            cd_size = le(bytes_of(end64) + 40, 8);
            cd_offset = le(bytes_of(end64) + 48, 8);
            zip64 = true;
        }
    }
    if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / 46)
        return std::unexpected(damaged("central directory out of bounds"));
    const std::string cd = TRY(read_at(fd, cd_offset, static_cast<std::size_t>(cd_size)));

    // The directory is read whole, record after record until its size is used up; the end
    // record's count must agree with what it holds. A classic count is 16 bits wide: writers
    // that need no ZIP64 record otherwise let it wrap past 65535 entries.
    std::vector<CentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(cd_size / 46));
    for (std::size_t pos = 0; pos < cd.size();) {
        if (cd.size() - pos < 46) return std::unexpected(damaged("central directory truncated"));
        const unsigned char* c = bytes_of(cd) + pos;
        if (le(c, 4) != kCentralMagic) return std::unexpected(damaged("bad central directory entry"));
        const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        if (cd.size() - pos - 46 < name_len + extra_len + comment_len)
            return std::unexpected(damaged("central directory truncated"));
        CentralEntry entry;
        entry.name.assign(cd, pos + 46, name_len);
        entry.made_on = static_cast<std::uint8_t>(c[5]);
        entry.flags = static_cast<std::uint16_t>(le(c + 8, 2));
        entry.method = static_cast<std::uint16_t>(le(c + 10, 2));
        entry.crc32 = static_cast<std::uint32_t>(le(c + 16, 4));
        entry.compressed_size = le(c + 20, 4);
        entry.size = le(c + 24, 4);
        if (le(c + 34, 2) != 0) return std::unexpected(multi_disk());
        entry.external_attributes = static_cast<std::uint32_t>(le(c + 38, 4));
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
                take(entry.compressed_size);
                take(entry.local_offset);
            }
            off += 4 + len;
        }
        entries.push_back(std::move(entry));
        pos += 46 + name_len + extra_len + comment_len;
    }
    const std::uint64_t held = entries.size();
    if (zip64 ? held != count : (held & 0xffff) != count)
        return std::unexpected(damaged(fmt::format("the end record counts {} entries, the central directory holds {}",
                                                   count, held)));
    return entries;
}

std::optional<unsigned> unix_file_mode(const CentralEntry& entry) {
    if (entry.made_on != kMadeOnUnix) return std::nullopt;
    const unsigned mode = entry.external_attributes >> 16;
    // A zero mode means the writer recorded none (unzip reads it the same way).
    if (mode == 0) return std::nullopt;
    if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) return std::nullopt;
    return mode & 0755;
}

common::Result<void> check_entries(int fd, const std::vector<CentralEntry>& entries) {
    std::unordered_set<std::string_view> names;
    for (const auto& entry : entries) {
        if (!names.insert(entry.name).second)
            return std::unexpected(inconsistent(fmt::format("entry name given twice: {}", shown_name(entry.name))));
        TRY_VOID(data_offset(fd, entry));
    }
    return {};
}

common::Result<void> check_readable(const CentralEntry& entry) {
    if (entry.flags & (kEncrypted | kStrongEncryption)) return std::unexpected(other_error("No password provided"));
    if (entry.method != kStored && entry.method != kDeflate)
        return std::unexpected(other_error("Compression method not supported"));
    return {};
}

common::Result<void> read_entry_data(int fd, const CentralEntry& entry, std::size_t chunk, const DataSink& sink) {
    TRY_VOID(check_readable(entry));
    std::uint64_t in_at = TRY(data_offset(fd, entry));
    std::uint64_t in_left = entry.compressed_size;
    if (entry.method == kStored && in_left != entry.size) {
        // Stored data is its own size: whichever of the two is wrong, the entry is.
        return std::unexpected(size_mismatch(entry, in_left > entry.size));
    }
    chunk = std::max<std::size_t>(chunk, 1);
    std::vector<char> in(std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(in_left, 1)));
    // One byte more than declared is room enough to see an entry overrun its size.
    std::vector<char> out(entry.method == kDeflate ? (entry.size < chunk ? entry.size + 1 : chunk) : 0);
    std::uint64_t produced = 0;
    uLong crc = ::crc32(0, nullptr, 0);
    auto deliver = [&](const char* data, std::size_t size) -> common::Result<void> {
        // Never more than declared: the free-space check and the caller trust that figure.
        if (size > entry.size - produced) return std::unexpected(size_mismatch(entry, true));
        produced += size;
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
        return sink(data, size);
    };

    Inflater inflater;
    if (entry.method == kDeflate) TRY_VOID(inflater.init(entry));
    bool ended = entry.method == kStored || in_left == 0;  // some writers give an empty file no deflate data
    while (in_left > 0 && !(ended && entry.method == kDeflate)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), in_left));
        TRY_VOID(read_exact(fd, in_at, in.data(), n));
        in_at += n;
        in_left -= n;
        if (entry.method == kStored) {
            TRY_VOID(deliver(in.data(), n));
            continue;
        }
        z_stream& z = inflater.stream;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        while (!ended && (z.avail_in > 0 || z.avail_out == 0)) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = ::inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected(damaged_data(entry, z.msg ? z.msg : "inflate failed"));
            }
            const std::size_t have = out.size() - z.avail_out;
            TRY_VOID(deliver(out.data(), have));
            if (rc == Z_BUF_ERROR && have == 0) break;  // wants more input
        }
    }
    if (!ended) return std::unexpected(damaged_data(entry, "compressed data ends early"));
    if (produced != entry.size) return std::unexpected(size_mismatch(entry, false));
    if (static_cast<std::uint32_t>(crc) != entry.crc32) return std::unexpected(other_error("CRC error"));
    return {};
}

}  // namespace launcher::installer
