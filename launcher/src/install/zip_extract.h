#pragma once
// Unpacking a ZIP archive into a folder, read by zip_central.h.
//
// Only stored and deflate entries are read; encrypted entries, other methods and archives that
// span several disks are refused with the reader's error. Entry names go through the lexical
// rule of zip_path.h; an unsafe name stops the extraction with "unsafe path in zip: <name>".
// Each entry's data is streamed into its file in chunks, never past its declared size, and its
// CRC-32 checked at the end.
// Entries never become links: an entry that records a symbolic link is written as a plain file
// holding the link text. Of a regular file's attributes the launcher applies its owner's read,
// write and execute permissions, as every reader gives them (zip_central.h: 0755 for a program,
// 0444 read-only); everything else gets the default mode. A destination whose file system keeps
// no Unix modes (FAT, say) refuses them; the files then keep the default mode and the extraction
// goes on (the result says so). A refusal of a mode where the file system does
// keep them (EPERM on a folder that keeps what files are made with) fails the extraction.
//
// Names are planned before anything is written: an archive whose names cannot all land side by
// side (a file and a folder of one path, two names that differ only in case, which Windows takes
// for one, a file entry that names the destination itself, a name too long for the destination's
// file system) is refused as a whole, as the archive's fault.
//
// Files are written several at once (on helpers taken from the blocking pool) when no two entries
// reach the same file and no file is another entry's folder; otherwise one by one in archive
// order. Either way the result is that of archive order: the first failing entry's error.
//
// The first error ends the extraction; what was written before it stays (the caller removes the
// destination before its next use). Blocking: run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/keyed_hash.h"
#include "launcher/src/install/zip_central.h"

namespace launcher::installer {

// The side an extraction failed on. The archive's is its file, its directory, its data and the
// names it holds (a name the destination refuses as only a name can be refused, too); the
// destination's is every folder and file made, written and closed there (a full disk, an I/O
// error).
enum class ExtractSide { Archive, Destination };

// A failed extraction: the error and its side.
class ExtractError : public common::Error {
public:
    ExtractError(common::Error error, ExtractSide side) : common::Error(std::move(error)), side_(side) {}
    [[nodiscard]] ExtractSide side() const { return side_; }

private:
    ExtractSide side_;
};

// What a successful extraction went on without.
struct Extracted {
    // Why the archive's file modes were not applied, when the destination refused them as a
    // file system without Unix modes does (ENOSYS, EOPNOTSUPP; EPERM where a file made with no
    // permission bits shows some).
    std::optional<common::Error> modes_not_kept;
};

[[nodiscard]] std::expected<Extracted, ExtractError> extract_zip(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& destination);

// The files an archive unpacks to, to tell a file of an unpacked folder that still holds the
// archive's own bytes from one put there since. An archive that cannot be read (or that
// extract_zip would refuse as a whole) knows no files. Blocking; one object on one thread.
class ArchiveFiles {
public:
    [[nodiscard]] static ArchiveFiles open(const std::filesystem::path& archive);
    // Whether `file` is a regular file (not a link) holding exactly the bytes of the file entry
    // that unpacks to `relative` (a path inside the destination). Any error reading either is no.
    [[nodiscard]] bool holds_entry(const std::filesystem::path& relative, const std::filesystem::path& file) const;

private:
    common::Fd archive_;
    std::vector<CentralEntry> entries_;
    // generic relative path -> entry; keyed, as the paths come from the archive
    std::unordered_map<std::string, std::size_t, common::KeyedStringHash, std::equal_to<>> by_path_;
};

}  // namespace launcher::installer
