#pragma once
// The one form of an entry name we unpack, and the names that other readers make of it.
//
// unzip, zipfile, bsdtar and 7-Zip do not all take a name's bytes as they stand: unzip drops
// control bytes and a VMS version ending (";1"), and reads a name without the UTF-8 flag from an
// MS-DOS or Windows host in code page 437, as it does a flagged one from MS-DOS or OS/2 whose
// directory entry has no extra field (Java's jar writes them); zipfile decodes every name without the flag as code
// page 437; bsdtar composes a flagged name to NFC. A name is accepted only in a form where every
// such reading is either the bytes themselves or a fixed renaming of every name (zipfile's code
// page 437, bsdtar's NFC), and names are compared for clashes under all of those readings, so
// that no reader can put one entry in another's place. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace launcher::installer {

struct CentralEntry;

// The longest name, and the longest component of one, that any file system takes: a longer one
// is refused while the directory is read, before its bytes are kept.
inline constexpr std::size_t kLongestName = 4096;
inline constexpr std::size_t kLongestComponent = 255;

// The refusal of a name by its length alone (as the directory gives it, before it is copied),
// or success.
[[nodiscard]] common::Result<void> check_name_length(std::string_view name);

// The refusal of a name that is not in the one form, or success: valid UTF-8 with no control
// character (C0 but NUL, which the path rule refuses, DEL, C1); without the UTF-8 flag, bytes
// above 127 only from a host whose names unzip takes as they stand; no ";N" ending that unzip
// drops.
[[nodiscard]] common::Result<void> check_name_form(const CentralEntry& entry);

// Whether every reader takes the name as it stands (printable ASCII): its one reading is then its
// own path.
[[nodiscard]] bool read_alike(std::string_view name);

// The paths (generic, relative, NFC) that readers may give the entry's name, each once: the name
// as it stands, without the UTF-8 flag zipfile's code page 437 reading, and unzip's Latin-1 of
// code page 437 where it takes a flagged name so, all with the bytes
// unzip drops dropped. Empty for a name no reader may write (unsafe, or with a NUL byte). Fails
// only where code page 437 cannot be read (glibc without its conversion modules).
[[nodiscard]] common::Result<std::vector<std::string>> name_readings(const CentralEntry& entry);

// Whether unzip takes the entry's flagged name for code page 437 all the same, in a header with
// or without extra fields: from MS-DOS and OS/2 (and NTFS of Info-ZIP's version 5.0) where the
// header has none. Java's jar writes such names.
[[nodiscard]] bool unzip_reads_flagged_as_code_page(const CentralEntry& entry, bool header_has_extra);

// How readers take the entry's name where it is not ASCII: with or without the UTF-8 flag, and
// in unzip's code page 437 or as it stands. Two non-ASCII names taken differently would have one
// folder of theirs renamed two ways by one reader.
[[nodiscard]] unsigned code_page_reading(const CentralEntry& entry);

// A name (or a part of one) with its letters case-folded, as Windows compares names: each
// character's simple case folding (ASCII alone needs no table). Bytes that are not UTF-8 stay.
[[nodiscard]] std::string case_folded(std::string_view name);

// A name as a message shows it: at most its first 120 bytes (never cut inside a UTF-8 sequence,
// "..." after a cut), a NUL byte as \0, control characters and bytes outside UTF-8 as \xNN, so
// that a long name does not become the page's small print and every text stays UTF-8.
[[nodiscard]] std::string shown_name(std::string_view name);

}  // namespace launcher::installer
