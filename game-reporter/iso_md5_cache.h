#pragma once
// The `iso-cache` file in the user config folder: digests of disc images by the path the emulator
// passed, valid while the image's size and modification time are unchanged. The file is a gzip
// stream (level 6) of one compact JSON document:
//
//   {"entries":{"<image path>":{"mtime_secs":<i64>,"size":<u64>,"hash":"<32 hex digits>"}, ...}}
//
// Reading is strict (a repeated key is an error) and accepts each record either as an object
// (unknown keys skipped) or as an array of its values in the order above. Any failure to read the
// file is an empty cache, which the next store replaces.
//
// Stores are read-modify-write of the whole file under one process-wide lock, written through a
// temporary sibling and a rename, so two devices of one process never lose each other's entry
// and a crash never leaves a truncated cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace game_reporter::iso_md5_cache {

inline constexpr const char* kFileName = "iso-cache";

struct CacheEntry {
    std::int64_t mtime_secs = 0;
    std::uint64_t size = 0;
    std::string hash;
};

struct IsoCache {
    std::map<std::string, CacheEntry> entries;
};

// What the cache keys an image by: its last-write time in whole seconds since 1970 (negative
// before it, truncated toward 1970) and its size, following links.
struct ImageMetadata {
    std::int64_t mtime_secs = 0;
    std::uint64_t size = 0;
};
[[nodiscard]] common::Result<ImageMetadata> image_metadata(const std::filesystem::path& image_path);

// The cached digest of the image, when its entry's time and size match the image's now.
[[nodiscard]] std::optional<std::string> lookup(const std::filesystem::path& cache_path, const std::string& image_path);
// Records the digest for the image as it is now. A failure to write costs a WARN line
// "Failed to write ISO MD5 cache"; an image whose metadata cannot be read is not recorded.
void store(const std::filesystem::path& cache_path, const std::string& image_path, const std::string& digest);
// The parsed cache, or nothing when the file is missing, not gzip, not the JSON above or too large.
[[nodiscard]] std::optional<IsoCache> load(const std::filesystem::path& cache_path);

// The file's bytes for `cache`: compact JSON through gzip at level 6.
[[nodiscard]] common::Result<std::string> encode(const IsoCache& cache);
// The cache in `bytes` (the file's gzip stream), with the reason when it cannot be read.
[[nodiscard]] common::Result<IsoCache> decode(std::string_view bytes);

}  // namespace game_reporter::iso_md5_cache
