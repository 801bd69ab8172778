#include "launcher/src/install/zip_central.h"
#include "common/sys.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/keyed_hash.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_path.h"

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
constexpr std::uint16_t kDataDescriptor = 0x0008;  // CRC-32 and sizes follow the data, not the local header
constexpr std::uint16_t kUtf8Name = 0x0800;
constexpr std::uint64_t kMarker16 = 0xffff;          // "see the ZIP64 record"
constexpr std::uint64_t kMarker32 = 0xffffffff;
// Deflate spends at least 2 bits on a run of 258 bytes: at most 1,032 bytes out of each byte in.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint8_t kMadeOnFat = 0, kMadeOnUnix = 3, kMadeOnNtfs = 11, kMadeOnVfat = 14, kMadeOnOsX = 19;
constexpr std::uint32_t kReadOnly = 0x01, kVolumeLabel = 0x08;  // MS-DOS attribute bits
constexpr std::uint32_t kSevenZipUnixMode = 0x8000;            // 7-Zip: the upper 16 bits hold a mode
constexpr std::uint16_t kTextBit = 0x0001;                      // internal attributes: "probably text"
constexpr std::uint32_t kDescriptorMagic = 0x08074b50;
constexpr std::uint16_t kUnicodePath = 0x7075;  // Info-ZIP's UTF-8 name, which unzip, bsdtar and 7-Zip prefer
// The newest format version whose features all show in the method and the flags, which are
// checked on their own; later versions may mean anything.
constexpr std::uint8_t kNewestVersion = 63;
// The newest that an entry we unpack may need by its directory entry (no reader goes by the local
// header's): unzip skips an entry that needs more than 4.6. Real tools write 1.0, 2.0 and 4.5
// (ZIP64) for stored and deflate data.
constexpr std::uint8_t kNewestUnpackedVersion = 46;
// Flag bits we read: encryption (refused at the entry), deflate's level hints, the data
// descriptor, strong encryption (refused at the entry) and UTF-8 names (names are bytes here).
constexpr std::uint16_t kKnownFlags = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0040 | 0x0800;
// The directory (and the bytes before the first entry) are read in pieces of this size.
constexpr std::size_t kDirectoryPiece = 64 * 1024;
constexpr std::uint64_t kReserveAtMost = std::uint64_t{1} << 21;  // entries
constexpr std::size_t kFolderChunk = 4096;  // a folder's data is read in pieces of this size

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
        const ssize_t n = common::sys::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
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

common::Error disagrees(const CentralEntry& entry, std::string_view what) {
    return inconsistent(fmt::format("local header of {} disagrees on its {}", shown_name(entry.name), what));
}

// The one form we accept, field by field. Every field that unzip, zipfile, bsdtar (from the file
// or a pipe) or 7-Zip uses to choose an entry's name, type, mode or bytes is accepted only in the
// forms listed here and refused otherwise, as the archive's fault, whatever a reader would make
// of it: the refusals of other forms no longer have to foresee what each reader does.
//
//   bytes before the first entry   none (no self-extracting stub: the directory is found from
//                                  the end, and neither a bundle nor a download is a program)
//   bytes after the first entry    entries and the directory, each right after the one before
//   host of "version made by"      kHosts
//   external attributes            upper 16 bits 0, or a Unix mode of the entry's kind (a file
//                                  mode, with or without its type, for a file; a folder mode for
//                                  a folder), under every host; the MS-DOS folder bit only on a
//                                  folder; a file's owner permissions the same for every reader
//   internal attributes            the text bit alone, or nothing
//   folder entries                 no data: size 0, and a stream that gives no byte
//   extra fields                   kExtraForms, each at most once a header, each in its form
//                                  and no Unicode Path read by unzip (a name not flagged UTF-8)
//                                  in an archive with data descriptors
//   flags, format version          kKnownFlags, kNewestVersion (kNewestUnpackedVersion in the
//                                  directory for an entry we unpack), the same flags in both headers
//   name                           the one form of zip_names.h, every reader's reading of it a
//                                  fixed renaming checked for clashes
//   method, sizes, CRC-32          stored or deflate, the directory's values in every place a
//                                  reader takes them from (local header, ZIP64 field, descriptor)
//   the first bytes of the file    no other format where bsdtar or 7-Zip look (check_one_format)
//   ZIP64 end record               its 44 bytes of fields and no extensible data, right before
//                                  its locator, which names disk 0 of 1 disk; its versions are
//                                  read by no reader and may say anything; no NUL padding after
//                                  the archive comment then

// The hosts real tools write: MS-DOS (FAT), Unix, Windows NTFS (10 in PKWARE's numbering, 11 in
// Info-ZIP's and 7-Zip's), VFAT and OS X. unzip, bsdtar and 7-Zip read the attributes of others
// (VMS, Atari, BeOS, AtheOS, ...) in ways of their own, links among them.
constexpr std::uint8_t kHosts[] = {0, 3, 10, 11, 14, 19};

// Where a header's extra field lies and what it belongs to.
struct FieldPlace {
    const CentralEntry& entry;
    bool central;         // in the directory entry, not the local header
    std::size_t markers;  // its size fields (and in the directory its offset) that hold the ZIP64 marker
};

bool zip64_form(std::string_view body, const FieldPlace& at) {
    // In the directory exactly the values that hold the marker; a local header gives both sizes.
    return body.size() == 8 * at.markers || (!at.central && body.size() == 16);
}

bool unicode_path_form(std::string_view body, const FieldPlace& at) {
    // Version 1, the CRC-32 of the header's name, and that same name: unzip, bsdtar and 7-Zip
    // name the entry by this field in place of the header's name.
    const std::string& name = at.entry.name;
    return body.size() >= 5 && body[0] == 1 &&
           le(reinterpret_cast<const unsigned char*>(body.data()) + 1, 4) ==
               ::crc32_z(0, reinterpret_cast<const Bytef*>(name.data()), name.size()) &&
           body.substr(5) == name;
}

bool unicode_comment_form(std::string_view body, const FieldPlace&) { return body.size() >= 5 && body[0] == 1; }

bool timestamp_form(std::string_view body, const FieldPlace& at) {
    // A flags byte (modification, access, creation time), then in a local header a time for each
    // flag (bsdtar fails a shorter field), in the directory at most that and the modification
    // time where it is flagged (Info-ZIP gives no other there).
    if (body.empty() || (body[0] & ~7) != 0 || (body.size() - 1) % 4 != 0) return false;
    const auto times = (body.size() - 1) / 4, flagged = static_cast<std::size_t>(std::popcount(static_cast<unsigned char>(body[0])));
    return at.central ? times <= flagged && (times > 0 || !(body[0] & 1)) : times == flagged;
}

bool unix_owner_form(std::string_view body, const FieldPlace&) {
    // Version 1, then the user's and the group's id, each after its size.
    if (body.size() < 3 || body[0] != 1) return false;
    const std::size_t uid = static_cast<unsigned char>(body[1]);
    if (uid > 8 || body.size() < 3 + uid) return false;
    const std::size_t gid = static_cast<unsigned char>(body[2 + uid]);
    return gid <= 8 && body.size() == 3 + uid + gid;
}

bool ntfs_times_form(std::string_view body, const FieldPlace&) {
    // Four reserved bytes, then one attribute: tag 1, the three times (24 bytes).
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    return body.size() == 32 && le(b + 4, 2) == 1 && le(b + 6, 2) == 24;
}

bool empty_form(std::string_view body, const FieldPlace&) { return body.empty(); }

bool old_unix_owner_form(std::string_view body, const FieldPlace& at) {
    // Info-ZIP's older Unix field (zip 2.x): the user's and the group's 16-bit ids in a local
    // header, nothing in the directory.
    return at.central ? body.empty() : body.size() == 4;
}

bool old_unix_times_form(std::string_view body, const FieldPlace& at) {
    // Info-ZIP's oldest Unix field ("UX", zip 1.x and old OS X tools): access and modification
    // times, then in a local header the user's and the group's 16-bit ids. Readers take times and
    // ids from it, neither of which we apply.
    return body.size() == 8 || (!at.central && body.size() == 12);
}

bool aes_form(std::string_view body, const FieldPlace& at) {
    // 7-Zip's AES entries: encrypted, so refused at their turn for the password.
    return body.size() == 7 && (at.entry.flags & kEncrypted);
}

struct ExtraForm {
    std::uint16_t id;
    bool (*holds)(std::string_view body, const FieldPlace& at);
};
// The extra fields we read, each in the form real tools write it: Info-ZIP's timestamps and Unix
// owner (zip, bsdtar; zip 2.x's older owner field and zip 1.x's times and owner), 7-Zip's NTFS times, Java's jar marker, the Unicode fields, ZIP64, and
// 7-Zip's AES field on an encrypted entry. No other: bsdtar takes a type and mode from its own
// 0x6c78, unzip a mode or a link from 0x756e, and what others read from the rest is unknown.
constexpr ExtraForm kExtraForms[] = {
    {0x0001, zip64_form},           {kUnicodePath, unicode_path_form}, {0x6375, unicode_comment_form},
    {0x5455, timestamp_form},       {0x7875, unix_owner_form},         {0x000a, ntfs_times_form},
    {0xcafe, empty_form},           {0x9901, aes_form},                {0x7855, old_unix_owner_form},
    {0x5855, old_unix_times_form},
};

// A header's extra fields, read: the ZIP64 field's values in order (empty without one). Each field
// is one of kExtraForms in its form, given once; no bytes lie outside the fields. Bytes that no
// field accounts for, or a field running past them, are read by some readers and skipped by
// others (zipfile and bsdtar refuse an overrun, unzip reads on), and of a field given twice each
// reader takes the one it likes (unzip and bsdtar the last Unicode Path).
common::Result<std::vector<std::uint64_t>> read_extra_fields(const unsigned char* extra, std::size_t extra_len,
                                                            const FieldPlace& at) {
    const std::string_view header = at.central ? "directory entry" : "local header";
    const std::string shown = shown_name(at.entry.name);
    std::uint16_t seen = 0;  // a bit for each of kExtraForms
    std::vector<std::uint64_t> zip64;
    for (std::size_t off = 0; off < extra_len;) {
        if (extra_len - off < 4)
            return std::unexpected(
                damaged(fmt::format("{} stray bytes end the extra fields of the {} of {}", extra_len - off, header, shown)));
        const auto id = static_cast<std::uint16_t>(le(extra + off, 2));
        const std::size_t len = le(extra + off + 2, 2);
        if (len > extra_len - off - 4)
            return std::unexpected(
                damaged(fmt::format("extra field 0x{:04x} of the {} of {} runs past its extra bytes", id, header, shown)));
        const std::string_view body(reinterpret_cast<const char*>(extra + off + 4), len);
        const auto form = std::find_if(std::begin(kExtraForms), std::end(kExtraForms),
                                       [&](const ExtraForm& f) { return f.id == id; });
        if (form == std::end(kExtraForms))
            return std::unexpected(
                other_error(fmt::format("Zip feature not supported: extra field 0x{:04x} in the {} of {}", id, header, shown)));
        const auto bit = static_cast<std::uint16_t>(1u << (form - std::begin(kExtraForms)));
        if (seen & bit)
            return std::unexpected(
                inconsistent(fmt::format("extra field 0x{:04x} given twice in the {} of {}", id, header, shown)));
        seen |= bit;
        if (!form->holds(body, at)) {
            if (id == kUnicodePath)
                return std::unexpected(inconsistent(fmt::format("the Unicode Path field of {} names another entry", shown)));
            return std::unexpected(
                damaged(fmt::format("extra field 0x{:04x} of the {} of {} is not in its form", id, header, shown)));
        }
        if (id == 0x0001)
            for (std::size_t v = 0; v + 8 <= len; v += 8) zip64.push_back(le(extra + off + 4 + v, 8));
        off += 4 + len;
    }
    if (at.markers > 0 && zip64.empty() && at.central)
        return std::unexpected(damaged(fmt::format("the {} of {} holds the ZIP64 marker without its field", header, shown)));
    return zip64;
}

// Whether extra fields already read in their form hold a field of this id.
bool holds_field(const unsigned char* extra, std::size_t extra_len, std::uint16_t id) {
    for (std::size_t off = 0; off + 4 <= extra_len; off += 4 + le(extra + off + 2, 2))
        if (le(extra + off, 2) == id) return true;
    return false;
}

// The permissions of a file's owner (read 4, write 2, execute 1) as each reader gives them from
// the entry's attributes, measured with unzip 6.0, bsdtar 3.6, 7-Zip 16.02 and Go 1.19's
// archive/zip for every host 0-255. unzip takes a Unix mode from Unix, and from MS-DOS where its
// owner bits agree with the read-only bit (else that bit alone); bsdtar a Unix mode from Unix
// (none there: read and write) and the read-only bit from MS-DOS only; 7-Zip a Unix mode from
// Unix, and from MS-DOS and NTFS with its bit 15, and the read-only bit from MS-DOS and NTFS
// otherwise. 7-Zip writes its default for a mode without a file type: that is its own way
// (Python's writestr records modes so), so its owner bits are taken as the mode gives them. Go
// takes a Unix mode from Unix and OS X (none there: no permissions at all), the read-only bit from
// MS-DOS, NTFS and VFAT, and from every other host no permissions at all: a Go program writes
// such a file 0000, so NTFS by PKWARE's number (10) and OS X with an executable or read-only mode
// are other files to Go than to the rest.
struct OwnerPermissions {
    unsigned unzip, bsdtar, sevenzip, go;
};

OwnerPermissions owner_permissions(const CentralEntry& entry) {
    const unsigned mode = entry.external_attributes >> 16, owner = (mode >> 6) & 7;
    const bool read_only = entry.external_attributes & kReadOnly;
    const unsigned dos = read_only ? 4 : 6;
    OwnerPermissions p{dos, dos, dos, dos};
    if (entry.made_on == kMadeOnUnix || entry.made_on == kMadeOnOsX) p.go = owner;
    else if (entry.made_on != kMadeOnFat && entry.made_on != kMadeOnNtfs && entry.made_on != kMadeOnVfat) p.go = 0;
    if (entry.made_on == kMadeOnUnix) {
        p.unzip = owner;
        p.bsdtar = mode != 0 ? owner : 6;
        p.sevenzip = mode != 0 ? owner : 6;
        return p;
    }
    if (entry.made_on == kMadeOnFat && (mode & 0700) == (read_only ? 0400u : 0600u)) p.unzip = owner;
    if (entry.made_on != kMadeOnFat) p.bsdtar = 6;
    const bool seven_zip_mode = (entry.external_attributes & kSevenZipUnixMode) &&
                                (entry.made_on == kMadeOnFat || entry.made_on == kMadeOnNtfs);
    if (seven_zip_mode)
        p.sevenzip = mode != 0 ? owner : 6;
    else if (entry.made_on != kMadeOnFat && entry.made_on != kMadeOnNtfs)
        p.sevenzip = 6;
    return p;
}

std::string permission_text(unsigned owner) {
    return {owner & 4 ? 'r' : '-', owner & 2 ? 'w' : '-', owner & 1 ? 'x' : '-'};
}

// The external attributes, as every reader takes them whatever the host: unzip reads the upper 16
// bits as a Unix mode on Unix, VMS, Atari, BeOS, ..., and on MS-DOS when their owner bits agree
// with the read-only bit; 7-Zip on Unix and, with bit 15, on MS-DOS and NTFS; bsdtar on Unix. They
// hold nothing, or a mode of the entry's own kind: bsdtar makes a device node, a FIFO or a socket
// of the others, every reader a link of a link, and a folder of a folder's mode or MS-DOS bit
// where the name gives a file.
common::Result<void> check_attributes(const CentralEntry& entry) {
    if (std::find(std::begin(kHosts), std::end(kHosts), entry.made_on) == std::end(kHosts))
        return std::unexpected(other_error(
            fmt::format("Zip feature not supported: attributes of host {} in {}", entry.made_on, shown_name(entry.name))));
    // unzip creates nothing for an MS-DOS volume label, every other reader the entry.
    if (entry.external_attributes & kVolumeLabel)
        return std::unexpected(inconsistent(fmt::format("{} is an MS-DOS volume label by its attributes", shown_name(entry.name))));
    // Only the text bit, which no reader acts on unasked: unzip writes a file whose bit 2 (a
    // record length field) is set with no permissions, and what the others are is nobody's.
    if (entry.internal_attributes & ~kTextBit)
        return std::unexpected(inconsistent(fmt::format("{} has the internal attributes 0x{:04x}, which readers take differently",
                                                        shown_name(entry.name), entry.internal_attributes)));
    const unsigned type = (entry.external_attributes >> 16) & S_IFMT;
    const bool folder = names_folder(entry.name);
    if (type == S_IFLNK)
        return std::unexpected(inconsistent(
            fmt::format("{} is a link, which cannot be installed as the archive means it", shown_name(entry.name))));
    if (!folder && (type == S_IFDIR || (entry.external_attributes & 0x10)))
        return std::unexpected(inconsistent(
            fmt::format("{} is a folder by its attributes and a file by its name", shown_name(entry.name))));
    if (folder && type == S_IFREG)
        return std::unexpected(inconsistent(
            fmt::format("{} is a file by its attributes and a folder by its name", shown_name(entry.name))));
    if (!folder) {
        // What lands on disk: the owner's permissions, as each reader gives them. Where they
        // differ, the archive means other programs (or files nobody may write) to other readers.
        const OwnerPermissions given = owner_permissions(entry);
        if (given.unzip != given.bsdtar || given.unzip != given.sevenzip || given.unzip != given.go)
            return std::unexpected(inconsistent(fmt::format(
                "{} gets the owner permissions {} from unzip, {} from bsdtar, {} from 7-Zip and {} from Go "
                "(attributes 0x{:08x} of host {}), which readers take differently",
                shown_name(entry.name), permission_text(given.unzip), permission_text(given.bsdtar),
                permission_text(given.sevenzip), permission_text(given.go), entry.external_attributes, entry.made_on)));
        // A file its owner cannot read: every reader would write it so, and we could not read
        // what we installed.
        if (!(given.unzip & 4))
            return std::unexpected(inconsistent(fmt::format("{} is unreadable by its attributes", shown_name(entry.name))));
    }
    if (type == 0 || type == S_IFREG || type == S_IFDIR) return {};
    const char* kind = type == S_IFCHR    ? "a character device"
                       : type == S_IFBLK  ? "a block device"
                       : type == S_IFIFO  ? "a FIFO"
                       : type == S_IFSOCK ? "a socket"
                                          : nullptr;
    const std::string what = kind ? std::string(kind) : fmt::format("of the unknown file type 0{:o}", type);
    return std::unexpected(inconsistent(fmt::format("{} is {} by its attributes", shown_name(entry.name), what)));
}
common::Error too_new(std::uint8_t version) {
    return other_error(fmt::format("Zip format version {}.{} not supported", version / 10, version % 10));
}

// A header that needs a newer reader than ours, or asks for a feature we do not read (patched
// data, a masked directory, ...): other readers refuse it or read it another way.
common::Result<void> check_features(std::uint16_t flags, std::uint8_t version) {
    if (version > kNewestVersion) return std::unexpected(too_new(version));
    if (const std::uint16_t unknown = flags & ~kKnownFlags) {
        const int bit = std::countr_zero(unknown);
        const char* what = bit == 4    ? "enhanced deflate"
                           : bit == 5  ? "patched data"
                           : bit == 12 ? "enhanced compression"
                           : bit == 13 ? "masked central directory"
                                       : "reserved";
        return std::unexpected(other_error(fmt::format("Zip feature not supported: {} (flag bit {})", what, bit)));
    }
    return {};
}

// What an entry's local header tells beyond the directory.
struct Local {
    std::uint64_t data = 0;     // where the data starts
    bool wide_sizes = false;    // a ZIP64 field is there: a data descriptor holds 64-bit sizes
    bool unicode_path = false;  // a Unicode Path field is there
};

// The entry's local header, which must be there and say what the directory says. A reader that
// goes by the local header would otherwise unpack something else: another entry's data (another
// name), the raw bytes inflated (another method), or another length. With a data descriptor a
// header may leave the CRC-32 and sizes zero (streaming writers know them only later); what it
// does give must still be the directory's, as streaming readers use it.
common::Result<Local> read_local(int fd, const CentralEntry& entry) {
    auto head = read_at(fd, entry.local_offset, 30);
    // A read the system refused is the disk's (or the system's) fault, not the archive's.
    if (!head && head.error().os_code() != 0) return std::unexpected(head.error());
    if (!head || le(bytes_of(*head), 4) != kLocalMagic)
        return std::unexpected(damaged(fmt::format("no local header for {}", shown_name(entry.name))));
    const unsigned char* h = bytes_of(*head);
    const std::size_t name_len = le(h + 26, 2), extra_len = le(h + 28, 2);
    auto rest = read_at(fd, entry.local_offset + 30, name_len + extra_len);
    if (!rest && rest.error().os_code() != 0) return std::unexpected(rest.error());
    if (!rest || name_len != entry.name.size() || rest->compare(0, name_len, entry.name) != 0)
        return std::unexpected(inconsistent(fmt::format("local header of {} names another entry", shown_name(entry.name))));
    const unsigned char* extra = bytes_of(*rest) + name_len;
    const auto flags = static_cast<std::uint16_t>(le(h + 6, 2));
    TRY_VOID(check_features(flags, h[4]));
    if (le(h + 8, 2) != entry.method) return std::unexpected(disagrees(entry, "compression method"));
    if ((flags ^ entry.flags) & (kEncrypted | kStrongEncryption)) return std::unexpected(disagrees(entry, "encryption"));
    if ((flags ^ entry.flags) & kDataDescriptor) return std::unexpected(disagrees(entry, "data descriptor"));
    // bsdtar from a pipe reads the name by the local header's flag, every other reader by the directory's.
    if ((flags ^ entry.flags) & kUtf8Name) return std::unexpected(disagrees(entry, "UTF-8 flag"));
    // 7-Zip calls an entry whose headers differ in any other flag (deflate's level hints among
    // them) a headers error and fails the archive.
    if (flags != entry.flags) return std::unexpected(disagrees(entry, "flags"));
    // unzip reads the name of each header in its own code page, and calls the entry damaged where they differ.
    if (!read_alike(entry.name) &&
        unzip_reads_flagged_as_code_page(entry, extra_len > 0) != unzip_reads_flagged_as_code_page(entry, entry.central_extra))
        return std::unexpected(disagrees(entry, "extra fields, by which unzip reads its name"));
    const bool descriptor = flags & kDataDescriptor;
    const std::uint64_t crc = le(h + 14, 4);
    std::uint64_t compressed = le(h + 18, 4), size = le(h + 22, 4);
    const std::size_t markers = (compressed == kMarker32) + (size == kMarker32);
    const auto wide = TRY(read_extra_fields(extra, extra_len, {entry, false, markers}));
    const auto differs = [&](std::uint64_t local, std::uint64_t central) {
        return local != central && !(descriptor && local == 0);
    };
    if (wide.size() == 2) {
        // Both sizes, the uncompressed one first. Where a classic field holds no marker no reader
        // takes its value from here, and it still says what the directory says.
        if (size == kMarker32) size = wide[0];
        if (compressed == kMarker32) compressed = wide[1];
        if (differs(wide[0], entry.size) || differs(wide[1], entry.compressed_size))
            return std::unexpected(disagrees(entry, "sizes"));
    } else if (wide.size() == 1) {
        (size == kMarker32 ? size : compressed) = wide[0];
    }
    if (differs(crc, entry.crc32)) return std::unexpected(disagrees(entry, "CRC-32"));
    if (differs(compressed, entry.compressed_size) || differs(size, entry.size))
        return std::unexpected(disagrees(entry, "sizes"));
    return Local{entry.local_offset + 30 + name_len + extra_len, !wide.empty(), holds_field(extra, extra_len, kUnicodePath)};
}

// Where an entry's bytes end: after its data, or after the data descriptor that follows it. The
// descriptor is what streaming readers (bsdtar from a pipe) take for the entry's CRC-32 and sizes,
// so it must give the directory's values. Its signature is optional; its sizes are 64 bits wide
// when the local header has a ZIP64 field, as those readers take them.
common::Result<std::uint64_t> entry_end(int fd, std::uint64_t file_size, const CentralEntry& entry, const Local& local) {
    const std::uint64_t data_end = local.data + entry.compressed_size;
    if (!(entry.flags & kDataDescriptor)) return data_end;
    const std::uint64_t width = local.wide_sizes ? 8 : 4;
    const std::string d = TRY(read_at(fd, data_end, std::min<std::uint64_t>(8 + 2 * width, file_size - data_end)));
    const bool signed_ = d.size() >= 4 && le(bytes_of(d), 4) == kDescriptorMagic;
    // Only the signature tells a streaming reader where stored data ends (bsdtar from a pipe stops there).
    if (!signed_ && entry.method == kStored)
        return std::unexpected(
            inconsistent(fmt::format("the data descriptor of {} has no signature", shown_name(entry.name))));
    const std::uint64_t length = (signed_ ? 4 : 0) + 4 + 2 * width;
    if (d.size() < length)
        return std::unexpected(inconsistent(fmt::format("the data descriptor of {} is missing", shown_name(entry.name))));
    const unsigned char* v = bytes_of(d) + (signed_ ? 4 : 0);
    const int w = static_cast<int>(width);
    if (le(v, 4) != entry.crc32 || le(v + 4, w) != entry.compressed_size || le(v + 4 + w, w) != entry.size)
        return std::unexpected(
            inconsistent(fmt::format("the data descriptor of {} disagrees with the directory", shown_name(entry.name))));
    return data_end + length;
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

// What an end record says, completed by the ZIP64 end record it leads to.
struct EndRecord {
    std::uint64_t count = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t directory_end = 0;  // where the directory must end: at the ZIP64 end record, or at this one
    bool zip64 = false;
};

struct Zip64End {
    std::uint64_t at, disk, cd_disk, disk_count, count, cd_size, cd_offset;
};

// The ZIP64 end record that a locator right before the end record at `end_pos` leads to; none
// when no locator is there. It must lie right before the locator: readers that assume no
// extensible data (Python's zipfile) read it there rather than where the locator leads, so a
// record between the two would name another directory for them.
common::Result<std::optional<Zip64End>> read_zip64_end(int fd, std::uint64_t end_pos) {
    if (end_pos < 20) return std::optional<Zip64End>{};
    const std::string locator = TRY(read_at(fd, end_pos - 20, 20));
    const unsigned char* l = bytes_of(locator);
    if (le(l, 4) != kEnd64LocatorMagic) return std::optional<Zip64End>{};
    // One disk: the record on disk 0 of 1 disk. unzip reads a total of 0 as spanned and fails.
    if (le(l + 4, 4) != 0 || le(l + 16, 4) != 1) return std::unexpected(multi_disk());
    const std::uint64_t at = le(l + 8, 8);
    if (at > end_pos - 20 || end_pos - 20 - at < 56) return std::unexpected(damaged("bad ZIP64 end record"));
    if (end_pos - 20 - at != 56) return std::unexpected(damaged("the ZIP64 end record does not end at its locator"));
    const std::string record = TRY(read_at(fd, at, 56));
    const unsigned char* z = bytes_of(record);
    if (le(z, 4) != kEnd64Magic) return std::unexpected(damaged("bad ZIP64 end record"));
    // unzip takes the record to span the size it gives, and a larger one overlaps what it counted
    // before ("possible zip bomb"); no tool writes the extensible data that size would cover.
    if (le(z + 4, 8) != 56 - 12) return std::unexpected(damaged("the ZIP64 end record's size is not that of its fields"));
    return Zip64End{at, le(z + 16, 4), le(z + 20, 4), le(z + 24, 8), le(z + 32, 8), le(z + 40, 8), le(z + 48, 8)};
}

// The directory that the end record at `end_pos` names. A classic value gives way to the ZIP64
// record only where it holds the marker: readers that take the classic values and readers that
// take the ZIP64 ones must find the same directory. The directory ends where the end records
// begin, so readers that find it from the end and readers that go by its offset agree as well.
common::Result<EndRecord> read_end_record(int fd, std::uint64_t file_size, const unsigned char* e,
                                          std::uint64_t end_pos) {
    std::uint64_t disk = le(e + 4, 2), cd_disk = le(e + 6, 2), disk_count = le(e + 8, 2);
    EndRecord end{le(e + 10, 2), le(e + 12, 4), le(e + 16, 4), end_pos, false};
    if (const auto z = TRY(read_zip64_end(fd, end_pos))) {
        bool agree = true;
        const auto take = [&](std::uint64_t& classic, std::uint64_t marker, std::uint64_t wide) {
            if (classic != marker) agree = agree && classic == wide;
            classic = wide;
        };
        take(disk, kMarker16, z->disk);
        take(cd_disk, kMarker16, z->cd_disk);
        take(disk_count, kMarker16, z->disk_count);
        take(end.count, kMarker16, z->count);
        take(end.cd_size, kMarker32, z->cd_size);
        take(end.cd_offset, kMarker32, z->cd_offset);
        if (!agree) return std::unexpected(damaged("the ZIP64 end record and the end record name different directories"));
        end.directory_end = z->at;
        end.zip64 = true;
    }
    if (disk != 0 || cd_disk != 0 || disk_count != end.count) return std::unexpected(multi_disk());
    if (end.cd_offset > file_size || end.cd_size > file_size - end.cd_offset || end.count > end.cd_size / 46)
        return std::unexpected(damaged("central directory out of bounds"));
    if (end.cd_offset + end.cd_size != end.directory_end)
        return std::unexpected(damaged("the central directory does not end at its end record"));
    return end;
}

// Whether the end-record signature at `pos` names a directory: the offset it gives (or its ZIP64
// end record gives) holds a central directory header, or it names an empty directory right
// before itself. A reader could take such a record for the archive's end. Bytes that do not form
// such a record are no directory; a read the system refused is its error, since the answer is
// then unknown and the archive may well mean two builds.
common::Result<bool> names_directory(int fd, std::uint64_t file_size, const unsigned char* e, std::uint64_t pos) {
    const auto names = [&](std::uint64_t count, std::uint64_t size, std::uint64_t offset,
                           std::uint64_t record) -> common::Result<bool> {
        if (count == 0 && size == 0) return offset == record;
        if (offset > file_size || file_size - offset < 4) return false;
        const std::string signature = TRY(read_at(fd, offset, 4));
        return le(bytes_of(signature), 4) == kCentralMagic;
    };
    if (TRY(names(le(e + 10, 2), le(e + 12, 4), le(e + 16, 4), pos))) return true;
    const auto z = read_zip64_end(fd, pos);
    if (!z && z.error().os_code() != 0) return std::unexpected(z.error());
    if (!z || !*z) return false;
    return names((*z)->count, (*z)->cd_size, (*z)->cd_offset, (*z)->at);
}

// Sizes that the entry's bytes can give: stored bytes are their own size, and deflate makes at
// most kMaxDeflateRatio bytes of each.
bool plausible_sizes(const CentralEntry& entry) {
    if (entry.method == kStored) return entry.size == entry.compressed_size;
    return entry.size / kMaxDeflateRatio + (entry.size % kMaxDeflateRatio != 0) <= entry.compressed_size;
}

// The central directory, read a piece at a time: at most one piece (or one record, when a record
// is longer) is held, whatever size the end record declares.
class DirectoryPieces {
public:
    DirectoryPieces(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), at_(begin), end_(end) {}
    [[nodiscard]] bool done() const { return at_ == end_; }
    // The next `size` bytes from the current record on.
    [[nodiscard]] common::Result<const unsigned char*> peek(std::size_t size) {
        if (end_ - at_ < size) return std::unexpected(damaged("central directory truncated"));
        if (at_ < held_at_ || at_ + size > held_at_ + held_.size()) {
            held_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, kDirectoryPiece), end_ - at_)));
            held_at_ = at_;
            TRY_VOID(read_exact(fd_, at_, held_.data(), held_.size()));
        }
        return reinterpret_cast<const unsigned char*>(held_.data()) + (at_ - held_at_);
    }
    void advance(std::size_t size) { at_ += size; }

private:
    int fd_;
    std::uint64_t at_, end_;
    std::string held_;
    std::uint64_t held_at_ = 0;
};

// Whether these bytes hold the signature of a record that some reader looks for: a local header,
// a directory entry, an end record, a ZIP64 end record or its locator. (A data descriptor's
// signature is no record on its own.)
bool holds_record_signature(std::string_view bytes) {
    for (std::size_t at = bytes.find("PK"); at != std::string_view::npos && at + 4 <= bytes.size();
         at = bytes.find("PK", at + 1)) {
        const auto c = static_cast<unsigned char>(bytes[at + 2]), d = static_cast<unsigned char>(bytes[at + 3]);
        if ((c == 3 && d == 4) || (c == 1 && d == 2) || (c == 5 && d == 6) || (c == 6 && d == 6) || (c == 6 && d == 7))
            return true;
    }
    return false;
}

// No two files land on one path under any reader's reading of their names: "b.txt" and
// "x/../b.txt" or "./b.txt" for every reader, "café" composed and decomposed for bsdtar, a name
// without the UTF-8 flag and the code page 437 reading of another for zipfile. The last one would
// win where we keep both. Each file's landings by their hash, equal hashes ordered by the landing
// itself (so that equal landings lie next to each other however many hashes collide), then by
// directory order. The landings of names that every reader takes as they stand are made again
// when hashes tie; the others are kept.
common::Result<void> check_landings(const std::vector<CentralEntry>& entries) {
    constexpr std::uint32_t kOwnPath = UINT32_MAX;
    struct Landing {
        std::uint64_t hash;
        std::uint32_t entry;
        std::uint32_t kept;  // in `kept`, or kOwnPath: the path of the name as it stands
    };
    std::vector<std::string> kept;
    std::vector<Landing> landings;
    const auto own_path = [&](std::uint32_t i) {
        auto path = enclosed_path(entries[i].name);
        return path ? path->generic_string() : std::string();
    };
    const auto path_of = [&](const Landing& l) { return l.kept == kOwnPath ? own_path(l.entry) : kept[l.kept]; };
    // The first non-ASCII name, and the first one that readers take otherwise.
    const CentralEntry *first_not_ascii = nullptr, *taken_otherwise = nullptr;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        if (!read_alike(name)) {
            if (!first_not_ascii) first_not_ascii = &entries[i];
            if (!taken_otherwise && code_page_reading(entries[i]) != code_page_reading(*first_not_ascii))
                taken_otherwise = &entries[i];
        }
        if (names_folder(name)) continue;
        if (read_alike(name)) {
            if (enclosed_path(name)) landings.push_back({common::keyed_hash(own_path(i)), i, kOwnPath});
            continue;
        }
        for (std::string& path : TRY(name_readings(entries[i]))) {
            landings.push_back({common::keyed_hash(path), i, static_cast<std::uint32_t>(kept.size())});
            kept.push_back(std::move(path));
        }
    }
    std::sort(landings.begin(), landings.end(), [&](const Landing& a, const Landing& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        const std::string pa = path_of(a), pb = path_of(b);
        return pa != pb ? pa < pb : a.entry < b.entry;
    });
    std::optional<std::pair<std::uint32_t, std::uint32_t>> same;  // the pair whose second comes first
    for (std::size_t i = 1; i < landings.size(); ++i) {
        const Landing &a = landings[i - 1], &b = landings[i];
        if (a.hash == b.hash && a.entry != b.entry && path_of(a) == path_of(b) && (!same || b.entry < same->second))
            same = {a.entry, b.entry};
    }
    if (same)
        return std::unexpected(inconsistent(fmt::format("{} and {} land on the same file", shown_name(entries[same->first].name),
                                                        shown_name(entries[same->second].name))));
    if (taken_otherwise)
        return std::unexpected(inconsistent(fmt::format("readers take the names of {} and {} from different code pages",
                                                        shown_name(first_not_ascii->name), shown_name(taken_otherwise->name))));
    return {};
}

// The first `depth` parts of a path ("a/b/c", 2: "a/b").
std::string_view leading_parts(std::string_view path, std::size_t depth) {
    std::size_t end = 0;
    for (std::size_t part = 0; part < depth; ++part) {
        end = path.find('/', part == 0 ? 0 : end + 1);
        if (end == std::string_view::npos) return path;
    }
    return path.substr(0, end);
}

// No two folders of the tree, those on the way to each name included, land on one path under a
// reader's reading while they are two for us: a folder "가/" decomposed beside "가/x" composed is
// one folder for bsdtar, which composes flagged names, and two for the others. Only names that
// some reader renames are read otherwise: their parts' landings are kept (by hash, with the entry,
// depth and reading to make them again), and each part of the names read alike is looked up in
// them, so that an archive of names read alike costs nothing here.
common::Result<void> check_folder_landings(const std::vector<CentralEntry>& entries) {
    struct Part {
        std::uint64_t landing, own;  // the hashes of the part's landing and of the path as it stands
        std::uint32_t entry, depth, reading;
    };
    std::vector<Part> parts;
    const auto own_path = [&](std::uint32_t i) {
        auto path = enclosed_path(entries[i].name);
        return path ? path->generic_string() : std::string();
    };
    const auto depth_of = [](std::string_view path) {
        return path.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    };
    // The folders of a name: all its parts for a folder's, the parts before the last for a file's
    // (a file landing where another name has a folder is the plan's to refuse).
    const auto folders = [&](std::uint32_t i, std::string_view own) {
        const std::size_t depth = depth_of(own);
        return static_cast<std::uint32_t>(names_folder(entries[i].name) || depth == 0 ? depth : depth - 1);
    };
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        if (read_alike(entries[i].name)) continue;
        const std::string own = own_path(i);
        const auto readings = TRY(name_readings(entries[i]));
        for (std::uint32_t r = 0; r < readings.size(); ++r) {
            if (depth_of(readings[r]) != depth_of(own)) continue;
            for (std::uint32_t d = 1; d <= folders(i, own); ++d)
                parts.push_back({common::keyed_hash(leading_parts(readings[r], d)), common::keyed_hash(leading_parts(own, d)), i, d, r});
        }
    }
    if (parts.empty()) return {};
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.landing != b.landing ? a.landing < b.landing : a.own < b.own; });
    // Of several pairs, the one whose later entry comes first in the directory, as of files: the
    // same words on every run whatever the hashes.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> same;
    const auto note = [&](std::uint32_t a, std::uint32_t b) {
        const auto pair = std::minmax(a, b);
        if (!same || std::make_pair(pair.second, pair.first) < std::make_pair(same->second, same->first)) same = pair;
    };
    const auto landing_of = [&](const Part& p) -> common::Result<std::string> {
        const auto readings = TRY(name_readings(entries[p.entry]));
        return std::string(leading_parts(readings[p.reading], p.depth));
    };
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const Part &a = parts[i - 1], &b = parts[i];
        if (a.landing != b.landing || a.own == b.own) continue;
        if (TRY(landing_of(a)) == TRY(landing_of(b)) &&
            leading_parts(own_path(a.entry), a.depth) != leading_parts(own_path(b.entry), b.depth))
            note(a.entry, b.entry);
    }
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        if (!read_alike(entries[i].name)) continue;
        const std::string own = own_path(i);
        for (std::uint32_t d = 1; d <= folders(i, own); ++d) {
            const std::string_view path = leading_parts(own, d);
            const std::uint64_t h = common::keyed_hash(path);
            const auto found = std::lower_bound(parts.begin(), parts.end(), h, [](const Part& p, std::uint64_t v) { return p.landing < v; });
            for (auto p = found; p != parts.end() && p->landing == h; ++p)
                if (p->own != h && TRY(landing_of(*p)) == path) note(p->entry, i);
        }
    }
    if (same)
        return std::unexpected(inconsistent(fmt::format("{} and {} land on the same folder", shown_name(entries[same->first].name),
                                                        shown_name(entries[same->second].name))));
    return {};
}

// No two entries have one name, and no two files land on one path: the last one would win where
// other readers keep both or the first, so the archive has no one reading. Sorted rather than
// hashed into sets, to keep a few bytes per entry.
common::Result<void> check_names(const std::vector<CentralEntry>& entries) {
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].name != entries[b].name ? entries[a].name < entries[b].name : a < b;
    });
    const CentralEntry* twice = nullptr;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const CentralEntry& e = entries[order[i]];
        if (e.name == entries[order[i - 1]].name && (!twice || &e < twice)) twice = &e;
    }
    if (twice) return std::unexpected(inconsistent(fmt::format("entry name given twice: {}", shown_name(twice->name))));

    TRY_VOID(check_landings(entries));
    return check_folder_landings(entries);
}

// The formats that bsdtar (libarchive) and 7-Zip recognise by content, with the place where they
// look: 7-Zip's own table (`7z i`: signature and offset of each format), libarchive-formats(5)
// with libarchive's ISO 9660 reader (the volume descriptors from 32 KiB on), and the two tools
// run on such files. A zip that holds one
// of them where they look is another archive to one of them: they unpack the tar or image in
// the same bytes, and say nothing of the zip. (Those that they search for behind an executable
// stub cannot be there: the file begins with its first local header.)
struct Signature {
    std::uint64_t at;  // from the start of the file
    std::string_view bytes;
    std::string_view format;
};
using namespace std::string_view_literals;
constexpr Signature kAtFixedPlaces[] = {
    {2, "-lh"sv, "LHA"sv},
    {3, "NTFS    \0"sv, "NTFS"sv},
    {4, "\xEF\xBE\xAD\xDENullsoftInst"sv, "NSIS"sv},
    {16, "Compressed ROMFS"sv, "CramFS"sv},
    {16, "\xD9\x54\x93\x7A\x68\x04\x4A\x44\x81\xCE\x0B\xF6\x17\xD8\x90\xDF"sv, "UEFI"sv},
    {16, "\x78\xE5\x8C\x8C\x3D\x8A\x1C\x4F\x99\x35\x89\x61\x85\xC3\x2D\xD3"sv, "UEFI"sv},
    {32, "NXSB"sv, "APFS"sv},
    {64, "\x7F\x10\xDA\xBE"sv, "VDI"sv},
    {257, "ustar"sv, "tar"sv},
    {512, "EFI PART\0\0\1\0"sv, "GPT"sv},
    {1024, "H+\0\4"sv, "HFS"sv},
    {1024, "HX\0\5"sv, "HFS"sv},
    {4096, "gDla\4\0\0\0"sv, "LP"sv},
};
// ISO 9660 and UDF volume descriptors lie in 2 KiB sectors from 32 KiB on, their identifier one
// byte in; libarchive looks at eight of them.
constexpr std::uint64_t kVolumeDescriptors = 32 * 1024, kSector = 2048, kSectorsSeen = 8;
constexpr std::string_view kVolumeIds[] = {"CD001"sv, "BEA01"sv, "NSR02"sv, "NSR03"sv, "TEA01"sv, "BOOT2"sv, "CDW02"sv};

common::Error another_format(std::string_view format, std::uint64_t at) {
    return damaged(fmt::format("it holds the signature of {} at byte {}", format, at));
}

// Whether a 512-byte block is a tar header by its checksum, as libarchive and 7-Zip test it: the
// octal (or base-256) number in the checksum field equals the sum of the block's bytes, taken
// unsigned or signed, with the field itself counted as blanks.
bool tar_checksum_holds(const unsigned char* block) {
    std::int64_t sum = 0, signed_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        const unsigned char c = i >= 148 && i < 156 ? ' ' : block[i];
        sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    const unsigned char* field = block + 148;
    std::int64_t value = 0;
    if (field[0] & 0x80) {
        value = field[0] & 0x3f;
        for (int i = 1; i < 8; ++i) value = (value << 8) | field[i];
    } else {
        int i = 0;
        while (i < 8 && (field[i] == ' ' || field[i] == '\t')) ++i;
        for (; i < 8 && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
    }
    return value == sum || value == signed_sum;
}

// The archive is a zip to the readers that choose a format by its content, and nothing else: no
// tar header in its first block, and no signature where bsdtar or 7-Zip look for one. What this
// reads is bounded: the first 4 KiB and eight sectors at 32 KiB.
common::Result<void> check_one_format(int fd, std::uint64_t file_size) {
    const std::string head = TRY(read_at(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 4096 + 16))));
    if (head.size() >= 512 && tar_checksum_holds(bytes_of(head)))
        return std::unexpected(damaged("its first 512 bytes are a tar header as well"));
    for (const Signature& s : kAtFixedPlaces)
        if (head.size() >= s.at + s.bytes.size() && std::string_view(head).substr(s.at, s.bytes.size()) == s.bytes)
            return std::unexpected(another_format(s.format, s.at));
    if (file_size > kVolumeDescriptors + 6) {
        const auto span = std::min<std::uint64_t>(file_size - kVolumeDescriptors, (kSectorsSeen - 1) * kSector + 6);
        const std::string sectors = TRY(read_at(fd, kVolumeDescriptors, static_cast<std::size_t>(span)));
        for (std::uint64_t at = 0; at + 6 <= sectors.size(); at += kSector)
            for (std::string_view id : kVolumeIds)
                if (sectors.compare(at + 1, 5, id) == 0)
                    return std::unexpected(another_format(id == "CD001" ? "ISO 9660" : "UDF", kVolumeDescriptors + at + 1));
    }
    return {};
}

// A folder entry's data is nothing: no size, and a stream (its CRC-32 too) that gives no byte.
// Some readers write the bytes of a folder entry that holds any as a file in the folder's place.
// An entry that cannot be read at all is refused at its turn.
common::Result<void> check_folder_holds_nothing(int fd, const CentralEntry& entry) {
    if (!names_folder(entry.name) || !check_readable(entry)) return {};
    if (entry.size > 0)
        return std::unexpected(inconsistent(fmt::format("the folder {} holds {} bytes", shown_name(entry.name), entry.size)));
    return read_entry_data(fd, entry, kFolderChunk, [](const char*, std::size_t) { return common::Result<void>{}; });
}

// Every entry's local header agrees with the directory, and the entries (local header, data, data
// descriptor) and the directory tile the file from its first byte to the end records: no overlap,
// no gap, nothing before the first entry, nothing after the directory. An entry whose data holds
// another entry unpacks the same bytes twice (a chain of them is a zip bomb); bytes that no entry
// accounts for can hold a local header that a reader walking the local headers (bsdtar from a
// pipe) unpacks, or that 7-Zip reports as an extra file, and bytes before the first entry (a
// self-extracting stub) can hold another archive or a text format that bsdtar or 7-Zip unpack in
// the zip's place.
common::Result<void> check_entries(int fd, std::uint64_t file_size, const std::vector<CentralEntry>& entries,
                                   std::uint64_t directory_begin, std::uint64_t directory_end) {
    TRY_VOID(check_names(entries));
    struct Span {
        std::uint64_t begin, end;
        std::uint32_t entry;  // kDirectory: the directory
    };
    constexpr std::uint32_t kDirectory = UINT32_MAX;
    std::vector<Span> spans;
    spans.reserve(entries.size() + 1);
    spans.push_back({directory_begin, directory_end, kDirectory});
    // unzip reads every data descriptor after a Unicode Path field it has read (that of a name not
    // flagged UTF-8, in either header of any entry) as 8 bytes longer, and stops at the entry
    // "overlapping" the next as a possible zip bomb. No real tool writes both by default.
    const CentralEntry* unicode_path = nullptr;
    bool descriptors = false;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const CentralEntry& entry = entries[i];
        const Local local = TRY(read_local(fd, entry));
        if (!unicode_path && !(entry.flags & kUtf8Name) && (local.unicode_path || entry.central_unicode_path))
            unicode_path = &entry;
        descriptors = descriptors || (entry.flags & kDataDescriptor);
        if (unicode_path && descriptors)
            return std::unexpected(other_error(fmt::format(
                "Zip feature not supported: the Unicode Path field of {} in an archive with data descriptors",
                shown_name(unicode_path->name))));
        if (local.data > file_size || entry.compressed_size > file_size - local.data)
            return std::unexpected(
                inconsistent(fmt::format("{} reaches past the end of the archive", shown_name(entry.name))));
        TRY_VOID(check_folder_holds_nothing(fd, entry));
        spans.push_back({entry.local_offset, TRY(entry_end(fd, file_size, entry, local)), i});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    const auto shown = [&](const Span& s) {
        return s.entry == kDirectory ? std::string("the central directory") : shown_name(entries[s.entry].name);
    };
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const Span &before = spans[i - 1], &span = spans[i];
        if (span.begin < before.end)
            return std::unexpected(inconsistent(fmt::format("{} overlaps {}", shown(before), shown(span))));
        if (span.begin > before.end)
            return std::unexpected(inconsistent(
                fmt::format("{} bytes between {} and {} belong to no entry", span.begin - before.end, shown(before), shown(span))));
    }
    if (spans.front().begin > 0)
        return std::unexpected(inconsistent(
            fmt::format("{} bytes before {} belong to no entry", spans.front().begin, shown(spans.front()))));
    TRY_VOID(check_one_format(fd, file_size));
    return {};
}

// A stored entry with a data descriptor ends, for a streaming reader (bsdtar from a pipe), at the
// first descriptor signature followed by the CRC-32 of the bytes before it: such a signature
// inside the data hides the rest of it, and a local header there would be read as another entry.
// `crc` is that of the entry's data before `bytes`, which start `at` bytes into it.
common::Result<void> check_no_early_descriptor(int fd, const CentralEntry& entry, std::uint64_t data_start,
                                               std::uint64_t at, const char* bytes, std::size_t size, uLong crc) {
    // A signature may start in the last three bytes and go on past them.
    char next[3] = {};
    const std::size_t following = static_cast<std::size_t>(std::min<std::uint64_t>(3, entry.compressed_size - at - size));
    if (following > 0) TRY_VOID(read_exact(fd, data_start + at + size, next, following));
    const auto byte = [&](std::size_t i) { return i < size ? bytes[i] : next[i - size]; };
    std::size_t crc_to = 0;
    for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, 'P', bytes + size - p))); ++p) {
        const auto i = static_cast<std::size_t>(p - bytes);
        if (byte(i + 1) != 'K' || byte(i + 2) != '\7' || byte(i + 3) != '\10') continue;
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes + crc_to), i - crc_to);
        crc_to = i;
        char value[4];
        if (i + 8 <= size)
            std::memcpy(value, bytes + i + 4, 4);
        else
            TRY_VOID(read_exact(fd, data_start + at + i + 4, value, 4));
        if (le(reinterpret_cast<const unsigned char*>(value), 4) == static_cast<std::uint32_t>(crc))
            return std::unexpected(inconsistent(
                fmt::format("{} holds a data descriptor {} bytes before its end", shown_name(entry.name),
                            entry.compressed_size - at - i)));
    }
    return {};
}

}  // namespace

common::Result<std::vector<CentralEntry>> read_archive(int fd) {
    struct stat st {};
    if (common::sys::fstat(fd, &st) != 0) return std::unexpected(common::Error::last_os_error());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < kEndSize) return std::unexpected(damaged("no end of central directory"));
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
    const std::uint64_t tail_start = file_size - tail_size;
    const std::string tail = TRY(read_at(fd, tail_start, tail_size));
    // The end record is the last whole one in the tail, as readers that search from the end take
    // it. Another signature after it, or one before it that names a directory too, makes the
    // archive mean two builds: readers that skip a record whose comment does not fit the file, or
    // that take the first record that reads well, take another one.
    std::size_t end = std::string::npos;
    bool signature_after = false;
    for (std::size_t i = tail_size - 4 + 1; i-- > 0;) {
        if (le(bytes_of(tail) + i, 4) != kEndMagic) continue;
        if (end == std::string::npos && i + kEndSize > tail_size) {
            signature_after = true;
        } else if (end == std::string::npos) {
            end = i;
            if (signature_after) return std::unexpected(damaged("more than one end of central directory"));
        } else if (TRY(names_directory(fd, file_size, bytes_of(tail) + i, tail_start + i))) {
            return std::unexpected(damaged("more than one end of central directory"));
        }
    }
    if (end == std::string::npos) return std::unexpected(damaged("no end of central directory"));
    const std::uint64_t end_pos = tail_start + end;
    // The comment reaches exactly to the end of the file and holds no record: bytes after it, or a
    // record in it, are entries or directories that readers searching from the end find instead.
    // Only NUL bytes may follow it: bsdtar writing into a pipe pads its last block with them.
    const std::uint64_t comment_len = le(bytes_of(tail) + end + 20, 2), after = file_size - end_pos - kEndSize;
    if (comment_len > after) return std::unexpected(damaged("the archive comment runs past the end of the file"));
    const std::string_view comment = std::string_view(tail).substr(end + kEndSize, comment_len);
    const std::string_view padding = std::string_view(tail).substr(end + kEndSize + comment_len);
    if (padding.find_first_not_of('\0') != std::string_view::npos)
        return std::unexpected(damaged(fmt::format("{} bytes follow the archive comment", padding.size())));
    if (holds_record_signature(comment)) return std::unexpected(inconsistent("a zip record lies in the archive comment"));
    const EndRecord record = TRY(read_end_record(fd, file_size, bytes_of(tail) + end, end_pos));
    // Java's ZipFile looks behind padding for the directory right before the end record, where a
    // ZIP64 end record lies instead: it finds none and fails the archive.
    if (record.zip64 && !padding.empty())
        return std::unexpected(damaged(fmt::format("{} bytes follow the archive comment of a ZIP64 archive", padding.size())));

    // The directory is read in pieces, record after record until its size is used up, so that a
    // directory that the end record only declares costs no more than a piece. The end record's
    // count must agree with what it holds. A classic count is 16 bits wide: writers that need no
    // ZIP64 record otherwise let it wrap past 65535 entries.
    std::vector<CentralEntry> entries;
    // As many as the end record counts (no more than the directory's size allows): a vector grown
    // by doubling would hold half as much again, and twice as much while it moves. Memory that a
    // false count reserves is never touched, and there is a cap on it all the same.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(record.count, kReserveAtMost)));
    DirectoryPieces cd(fd, record.cd_offset, record.cd_offset + record.cd_size);
    while (!cd.done()) {
        const unsigned char* c = TRY(cd.peek(46));
        if (le(c, 4) != kCentralMagic) return std::unexpected(damaged("bad central directory entry"));
        const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        const std::size_t record_size = 46 + name_len + extra_len + comment_len;
        c = TRY(cd.peek(record_size));
        // Before its bytes are kept: the names' bytes must not decide what the directory costs.
        TRY_VOID(check_name_length(std::string_view(reinterpret_cast<const char*>(c) + 46, name_len)));
        CentralEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(c) + 46, name_len);
        entry.made_on = static_cast<std::uint8_t>(c[5]);
        entry.version_needed = c[6];
        entry.flags = static_cast<std::uint16_t>(le(c + 8, 2));
        entry.method = static_cast<std::uint16_t>(le(c + 10, 2));
        entry.crc32 = static_cast<std::uint32_t>(le(c + 16, 4));
        entry.compressed_size = le(c + 20, 4);
        entry.size = le(c + 24, 4);
        if (le(c + 34, 2) != 0) return std::unexpected(multi_disk());
        entry.internal_attributes = static_cast<std::uint16_t>(le(c + 36, 2));
        entry.external_attributes = static_cast<std::uint32_t>(le(c + 38, 4));
        entry.local_offset = le(c + 42, 4);
        entry.made_by_version = c[4];
        entry.central_extra = extra_len > 0;
        entry.central_unicode_path = holds_field(c + 46 + name_len, extra_len, kUnicodePath);
        TRY_VOID(check_features(entry.flags, entry.version_needed));
        // The ZIP64 field: the 64-bit values of exactly those fields that hold the marker.
        const std::array<std::uint64_t*, 3> widened = {&entry.size, &entry.compressed_size, &entry.local_offset};
        const auto markers = static_cast<std::size_t>(
            std::count_if(widened.begin(), widened.end(), [](const std::uint64_t* field) { return *field == kMarker32; }));
        const auto wide = TRY(read_extra_fields(c + 46 + name_len, extra_len, {entry, true, markers}));
        // After the extra fields: a field that gives a mode of its own is refused as that field.
        TRY_VOID(check_attributes(entry));
        TRY_VOID(check_name_form(entry));
        std::size_t next = 0;
        for (std::uint64_t* field : widened)
            if (*field == kMarker32) *field = wide[next++];
        // Checked before anything else trusts the sizes (the free-space check does): sizes the
        // data cannot give are a damaged archive, not a full disk. An entry we cannot read at all
        // is refused at its turn.
        if (entry.version_needed > kNewestUnpackedVersion && check_readable(entry))
            return std::unexpected(too_new(entry.version_needed));
        if (check_readable(entry) && !plausible_sizes(entry))
            return std::unexpected(inconsistent(fmt::format("{} cannot unpack to {} bytes from {}", shown_name(entry.name),
                                                            entry.size, entry.compressed_size)));
        entries.push_back(std::move(entry));
        cd.advance(record_size);
    }
    const std::uint64_t held = entries.size();
    if (record.zip64 ? held != record.count : (held & 0xffff) != record.count)
        return std::unexpected(damaged(fmt::format("the end record counts {} entries, the central directory holds {}",
                                                   record.count, held)));
    // 7-Zip takes an empty archive with ZIP64 end records for no zip at all.
    if (record.zip64 && held == 0) return std::unexpected(damaged("an empty archive with a ZIP64 end record"));
    TRY_VOID(check_entries(fd, file_size, entries, record.cd_offset, record.directory_end));
    return entries;
}

std::optional<unsigned> unix_file_mode(const CentralEntry& entry) {
    // The readers agree on these bits (check_attributes); unzip's reading stands for all.
    const unsigned owner = owner_permissions(entry).unzip, others = owner & 5;
    const unsigned mode = owner << 6 | others << 3 | others;
    if (mode == 0644) return std::nullopt;
    return mode;
}

common::Result<void> check_readable(const CentralEntry& entry) {
    if (entry.flags & (kEncrypted | kStrongEncryption)) return std::unexpected(other_error("No password provided"));
    if (entry.method != kStored && entry.method != kDeflate)
        return std::unexpected(other_error("Compression method not supported"));
    return {};
}

common::Result<void> read_entry_data(int fd, const CentralEntry& entry, std::size_t chunk, const DataSink& sink) {
    TRY_VOID(check_readable(entry));
    const std::uint64_t data_start = TRY(read_local(fd, entry)).data;
    std::uint64_t in_at = data_start;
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

    // No deflate stream is empty: unzip and 7-Zip call such an entry damaged.
    if (entry.method == kDeflate && in_left == 0) return std::unexpected(damaged_data(entry, "no deflate stream"));
    Inflater inflater;
    if (entry.method == kDeflate) TRY_VOID(inflater.init(entry));
    bool ended = entry.method == kStored;
    while (in_left > 0 && !(ended && entry.method == kDeflate)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), in_left));
        TRY_VOID(read_exact(fd, in_at, in.data(), n));
        in_at += n;
        in_left -= n;
        if (entry.method == kStored) {
            if (entry.flags & kDataDescriptor)
                TRY_VOID(check_no_early_descriptor(fd, entry, data_start, in_at - n - data_start, in.data(), n, crc));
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
    // Readers that go by the stream (bsdtar, 7-Zip) find the next record where it ends.
    if (entry.method == kDeflate && (in_left > 0 || inflater.stream.avail_in > 0))
        return std::unexpected(damaged_data(entry, "compressed data goes on after the end of its deflate stream"));
    if (produced != entry.size) return std::unexpected(size_mismatch(entry, false));
    if (static_cast<std::uint32_t>(crc) != entry.crc32) return std::unexpected(other_error("CRC error"));
    return {};
}

}  // namespace launcher::installer
