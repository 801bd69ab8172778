#pragma once
// ZIP archives as the differential fuzzer builds them: a model of every field that unzip, zipfile,
// bsdtar (from a file and from a pipe) and 7-Zip look at, written byte by byte so that any field
// may say anything; a grammar that fills the model, mostly with what real tools write and now and
// then with crafted values; and a reading of real tools' archives into the model, to mutate them.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zipdiff {

using Rng = std::mt19937_64;

struct Extra {
    std::uint16_t id = 0;
    std::string data;
    bool operator==(const Extra&) const = default;
};

struct Entry {
    std::string name;                       // raw bytes, in both headers
    std::optional<std::string> local_name;  // the local header's own, when it differs
    std::string data;                       // uncompressed bytes
    std::uint16_t method = 8;
    std::optional<std::string> packed;      // the stored bytes as they are, for methods we do not write
    std::uint16_t flags = 0;
    std::optional<std::uint16_t> local_flags;
    std::uint8_t made_on = 3;
    std::uint8_t made_version = 30;
    std::uint16_t needed = 20;
    std::uint32_t external = 0;
    std::uint16_t internal = 0;
    std::vector<Extra> local_extra, central_extra;
    bool descriptor = false;  // CRC-32 and sizes after the data (flag bit 3 follows it)
    bool descriptor_signature = true;
    bool zip64 = false;
    std::string comment;
    std::string before;  // bytes between the previous record and this entry's local header
    std::uint16_t time = 0x6000, date = 0x5a21;
    // The local header's own version needed and time, when they differ from the directory's.
    std::optional<std::uint16_t> local_needed, local_time, local_date;
};

struct Archive {
    std::vector<Entry> entries;
    std::string prefix;            // bytes before the first local header (a stub)
    std::string before_directory;  // bytes between the last entry and the directory
    std::string comment;
    std::string after_end;  // bytes after the comment, which its length does not count
    bool zip64_end = false;
    // The ZIP64 end record's fields beyond the directory's place, and its locator's disks.
    std::uint16_t end64_made = 0x032d, end64_needed = 45;
    std::uint32_t end64_disk = 0, end64_directory_disk = 0;
    std::uint32_t locator_disk = 0, locator_disks = 1;
    // The order of the entries in the directory (indexes into `entries`); empty: their own.
    std::vector<std::size_t> directory_order;
    // A blob to lay over the written bytes at an offset, inside a stored entry's data (the
    // entry's CRC follows it); none when no stored entry covers the offset.
    std::string planted;
    std::uint64_t plant_at = 0;
    std::string what;  // what the grammar chose, for the reason line of a difference
};

// The archive's bytes.
[[nodiscard]] std::string write(const Archive& archive);

// A real tool's archive as the model, or nothing when it is not one this reading follows (only
// entries found through the directory; their data unpacked for stored and deflate).
[[nodiscard]] std::optional<Archive> read(std::string_view bytes);

// A fresh archive of the grammar.
[[nodiscard]] Archive generate(Rng& rng);

// One to three crafted changes to an archive (a seed of a real tool, or a generated one).
void mutate(Archive& archive, Rng& rng);

// Flips, inserts or removes a few bytes of written archive bytes.
void mutate_bytes(std::string& bytes, Rng& rng);

}  // namespace zipdiff
