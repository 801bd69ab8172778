#pragma once
// An archive's own central directory, read without libzip: the raw entry names (with any NUL
// byte in them, which libzip's C strings cut off) and the check that every entry's local header
// is where the directory says, with the right signature and the same name. libzip makes that
// check only in its consistency mode, which some valid archives fail; the extraction then
// reopens them without it and relies on these checks instead.
//
// Pure reads through pread; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace launcher::installer {

struct CentralEntry {
    std::string name;  // raw bytes as stored
    std::uint64_t local_offset = 0;
    std::uint64_t size = 0;  // uncompressed, as the directory declares it
};

// The name as a message may show it: a NUL byte written as \0.
[[nodiscard]] std::string shown_name(std::string_view name);

// The entries in directory order. Errors: "Not a zip archive" forms for a missing or damaged
// directory.
[[nodiscard]] common::Result<std::vector<CentralEntry>> read_central_directory(int fd);

// Every entry's local header starts with its signature and repeats its name; no two entries
// share a name. The first offence is the error.
[[nodiscard]] common::Result<void> check_entries(int fd, const std::vector<CentralEntry>& entries);

}  // namespace launcher::installer
