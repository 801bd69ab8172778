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
    std::uint8_t made_by_version = 0;  // its lower byte: 20 is 2.0
    std::uint8_t version_needed = 0;  // the lower byte of "version needed to extract": 20 is 2.0
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    bool central_extra = false;  // the directory entry holds extra fields (unzip then reads names otherwise)
    bool central_unicode_path = false;  // one of them is a Unicode Path field
};

// The permission bits to give the extracted file. The launcher applies one thing of an entry's
// attributes: its owner's permissions (read, write, execute), as every reader gives them (unzip,
// bsdtar, 7-Zip and Go's archive/zip; the archive is refused where they differ). Group and others get the owner's read and execute bits,
// never write: 0644, 0755, 0444 or 0555. Nothing for 0644, the mode a file is made with.
[[nodiscard]] std::optional<unsigned> unix_file_mode(const CentralEntry& entry);

// The one reading of an archive: its entries in directory order, or the refusal of an archive
// that is not in the one form we accept (zip_central.cpp lists it field by field). Every field that
// unzip, zipfile, bsdtar (from a file or a pipe) or 7-Zip uses for an entry's name, type, mode, size
// or content is accepted only in a listed form that each of them reads as we do; anything else is
// refused as the archive's fault, as "Not a zip archive: ...", "Zip archive inconsistent: ...",
// "Damaged zip entry name: ..." or "Zip ... not supported", whatever a reader would make of it:
// - the file: entries (local header, data, data descriptor) from its first byte on, each right
//   after the one before, then the directory, its end records and a comment reaching to the end
//   of the file (no self-extracting stub, no gap, no overlap, no second end record, no record
//   signature in the comment); no other format's signature where bsdtar or 7-Zip look for one;
// - each entry: a host that real tools write, attributes of the entry's own kind (never a link,
//   a device, a FIFO or a socket) that give its owner the same permissions for every reader, no
//   internal attribute but the text bit, no data in a folder entry, only extra fields that real tools write and each in its form,
//   the flag bits and format versions we read, stored or deflate sizes the data can give, and a
//   local header and data descriptor that say what the directory says;
// - names in the one form of zip_names.h, none given twice, no two files landing on one path as
//   any reader reads their names. A name longer than any file system takes is refused before its
//   bytes are kept.
// The directory is read in pieces, and the end record's count must agree with it (a classic count
// may have wrapped past 65535). "Multi-disk zip archives not supported" for archives that span
// disks.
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
