#pragma once
// Reading a ZIP archive: its central directory, the check of every entry's local header, and the
// data of an entry. Names, sizes and data all come from the one directory read here, and an
// archive that another reader could take for other entries (another directory, overlapping or
// disagreeing headers) is refused: what we unpack never depends on which reader looked.
//
// Pure reads through pread on a caller's descriptor: any thread, and entries may be read
// concurrently from the same descriptor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "launcher/src/install/zip_names.h"

namespace launcher::installer {

struct CentralEntry {
    std::string name;  // raw bytes as stored
    std::uint64_t local_offset = 0;
    std::uint64_t size = 0;  // uncompressed, as the directory declares it
    std::uint64_t compressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint8_t made_on = 0;  // the upper byte of "version made by": 3 is Unix
    std::uint8_t version_needed = 0;  // the lower byte of "version needed to extract": 20 is 2.0
    std::uint32_t external_attributes = 0;
};

// The permission bits to give the extracted file: `mode & 0755` when the entry records Unix
// attributes of a regular file; nothing otherwise (then the default mode applies).
[[nodiscard]] std::optional<unsigned> unix_file_mode(const CentralEntry& entry);

// The one reading of an archive: its entries in directory order, or the refusal of an archive that
// readers could take in more than one way. Every byte of the file belongs to one record that the
// directory accounts for, and every field that unzip, zipfile, bsdtar (from a file or a pipe) or
// 7-Zip uses for an entry's name, size or content says what we use. The directory is read in
// pieces, and the end record's count must agree with it (a classic count may have wrapped past
// 65535). Refused, as "Not a zip archive: ...", "Zip archive inconsistent: ..." or "Zip ... not
// supported":
// - an end-record signature in the searched tail besides the last one that names a directory too,
//   or any signature after the last whole one (two builds in one archive); a comment that does
//   not reach exactly to the end of the file, or that holds a record signature;
// - a directory that does not end where its end record (or ZIP64 end record) begins;
// - a classic end-record value that is not the ZIP64 marker and differs from the ZIP64 record;
// - a ZIP64 end record that does not lie right before its locator (another could lie there);
// - entries (local header, data, data descriptor) and the directory that do not follow each other
//   without a gap or an overlap; bytes before the first entry (a self-extracting stub that
//   `zip -A` wrote) that hold a record signature;
// - a local header whose name, method, encryption, data-descriptor flag, or CRC-32 and sizes
//   differ from the directory's (with a data descriptor: those of them that are not zero); a
//   data descriptor whose values differ from the directory's; a name given twice; a Unicode Path
//   field that names something else than its header; attributes that make a file entry a folder;
// - a name not in the one form of zip_names.h ("Damaged zip entry name: ...", a name longer than
//   any file system takes before its bytes are kept), a UTF-8 flag that differs between the
//   headers, two files that land on one path as any reader reads their names;
// - declared sizes that the data cannot give: stored sizes that differ, deflate more than 1,032
//   times the compressed size;
// - a format version above 6.3 or a flag bit we do not read, in either header;
// - extra bytes that are not exactly a header's fields, or a field given twice in one header; a
//   Unix file type other than a file, a link or a folder;
// - bytes that readers choosing a format by content take for another archive: a tar header (by
//   its checksum) in the first 512 bytes, bytes before the first entry that are no executable
//   stub (ELF, PE, a script) or that hold another archive 7-Zip finds behind a stub, a signature
//   that 7-Zip or bsdtar looks for at its fixed place (ISO 9660 and UDF at 32 KiB, ...).
// "Multi-disk zip archives not supported" for archives that span disks.
[[nodiscard]] common::Result<std::vector<CentralEntry>> read_archive(int fd);

// Whether the entry can be read at all: "No password provided" for an encrypted entry,
// "Compression method not supported" for anything but stored and deflate.
[[nodiscard]] common::Result<void> check_readable(const CentralEntry& entry);

// Receives an entry's data in chunks, in order.
using DataSink = std::function<common::Result<void>(const char* data, std::size_t size)>;

// Streams the entry's uncompressed data into `sink`, in chunks of at most `chunk` bytes. Never
// more than the declared size is handed out: an entry holding more (or fewer) bytes than its
// directory entry declares fails, as does a CRC-32 that differs ("CRC error"), damaged deflate
// data, a deflate entry without a stream (no compressed bytes), a deflate stream that ends before
// the entry's compressed bytes do, and stored data that
// holds a data descriptor a streaming reader would end the entry at. The entry's local header is
// checked against it again here, so this is safe on its own.
[[nodiscard]] common::Result<void> read_entry_data(int fd, const CentralEntry& entry, std::size_t chunk,
                                                   const DataSink& sink);

}  // namespace launcher::installer
