/*
 * Keeps a gzip-compressed JSON cache of disc-image digests on disk. load reads a size-capped file,
 * decode inflates it with gunzip and parses it strictly through read_cache and read_entry, and
 * lookup returns a digest only when the entry's time and size match image_metadata of the image
 * now. store reloads the whole file under one process-wide mutex, inserts or replaces a single
 * entry and writes it back through encode, which renders the map as JSON and compresses it with
 * gzip. Callers of load and lookup see any read failure as an empty cache, while decode keeps the
 * reason as an error.
 */
#include "game-reporter/iso_md5_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "common/fd.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/write_atomic.h"
#include "dolphin/log.h"

namespace game_reporter::iso_md5_cache {
namespace {

using common::json::JsonResult;
using common::json::RecordReader;
using common::json::Value;

// Output grows by this many bytes per inflate call, so a small stream never reserves the whole
// limit up front.
constexpr std::size_t kChunk = 32 * 1024;
// Far above any real cache (an entry is about a hundred bytes); a larger file, or a gzip stream
// that inflates beyond it, is not a cache of ours and is read as empty.
constexpr std::size_t kMaxDocumentBytes = common::json::kDefaultMaxBytes;
// 15 is the largest deflate window, and zlib's +16 selects the gzip header and trailer for both
// inflating and deflating, so a zlib-wrapped file does not decode.
constexpr int kGzipWindowBits = 15 + 16;  // a gzip wrapper, never zlib or raw deflate

// Takes an entry either as [mtime, size, hash] or as a record with those named fields. In the
// array form the range of each number is tested before any get, so an out-of-range value becomes
// an error instead of being silently converted.
JsonResult<CacheEntry> read_entry(const Value& value) {
    CacheEntry entry;
    if (value.is_array()) {
        if (value.size() != 3) return std::unexpected(common::json::invalid_length(value.size(), "struct CacheEntry with 3 elements"));
        if (!value[0].is_number_integer()) return std::unexpected(common::json::invalid_type(value[0], "i64"));
        if (!value[1].is_number_integer()) return std::unexpected(common::json::invalid_type(value[1], "u64"));
        if (!value[2].is_string()) return std::unexpected(common::json::invalid_type(value[2], "a string"));
        // An unsigned JSON number above INT64_MAX, such as 9223372036854775808, is refused here
        // rather than being read back as a negative time.
        if (value[0].is_number_unsigned() && value[0].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(common::json::ParseError{"invalid value: integer out of range, expected i64"});
        // Only a signed JSON number can be negative, so [1,-2,"h"] fails here instead of turning
        // into a huge size.
        if (!value[1].is_number_unsigned() && value[1].get<std::int64_t>() < 0)
            return std::unexpected(common::json::ParseError{"invalid value: negative integer, expected u64"});
        entry.mtime_secs = value[0].get<std::int64_t>();
        entry.size = value[1].get<std::uint64_t>();
        entry.hash = value[2].get<std::string>();
        return entry;
    }
    // Object form: a missing or mistyped field fails through TRY and the error returns at once.
    const auto record = TRY(RecordReader::of(value, "struct CacheEntry"));
    entry.mtime_secs = TRY(record.integer<std::int64_t>({"mtime_secs"}));
    entry.size = TRY(record.integer<std::uint64_t>({"size"}));
    entry.hash = TRY(record.string({"hash"}));
    return entry;
}

// The document is either {"entries": {...}} or a one-element array that holds the entries map; any
// other array length, such as [{},{}], is an error.
JsonResult<IsoCache> read_cache(const Value& document) {
    const Value* entries = nullptr;
    if (document.is_array()) {
        if (document.size() != 1) return std::unexpected(common::json::invalid_length(document.size(), "struct IsoCache with 1 element"));
        entries = &document[0];
    } else {
        const auto record = TRY(RecordReader::of(document, "struct IsoCache"));
        entries = TRY(record.find({"entries"}));
        if (!entries) return std::unexpected(record.missing({"entries"}));
    }
    if (!entries->is_object()) return std::unexpected(common::json::invalid_type(*entries, "a map"));
    IsoCache cache;
    // The object keeps every occurrence of a key (parse_record): a path given twice is an error.
    for (const auto& [path, value] : entries->items()) {
        // The value is parsed before emplace, so a bad entry fails even when its path is repeated;
        // emplace returning false is how a repeated path is detected.
        if (!cache.entries.emplace(path, TRY(read_entry(value))).second)
            return std::unexpected(common::json::ParseError{"duplicate entry for " + common::debug_quote(path)});
    }
    return cache;
}

// Inflates in kChunk steps and caps the output at kMaxDocumentBytes. Reaching the cap while zlib
// still reports Z_OK fails in the middle of the stream, so a small gzip bomb never allocates past
// the limit. Success needs Z_STREAM_END with no input left over, and trailing bytes and a
// truncated stream each get their own message.
common::Result<std::string> gunzip(std::string_view bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return std::unexpected(common::Error("cannot start the gzip decoder"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        if (out.size() >= kMaxDocumentBytes) {
            inflateEnd(&zs);
            return std::unexpected(common::Error("the cache inflates beyond its size limit"));
        }
        const std::size_t before = out.size();
        // Example: with 40 KiB already produced, out grows to 72 KiB and zlib writes only into the
        // new 32 KiB tail.
        out.resize(std::min(before + kChunk, kMaxDocumentBytes));
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        zs.avail_out = static_cast<uInt>(out.size() - before);
        status = inflate(&zs, Z_NO_FLUSH);
        // Trims the unused tail so that out.size() always equals the bytes produced so far.
        out.resize(out.size() - zs.avail_out);
        // Leaves status at Z_BUF_ERROR, which is reported below as a stream cut short unless zlib
        // set a message.
        if (status == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream ends early
    }
    const bool whole = status == Z_STREAM_END && zs.avail_in == 0;
    // The message is taken before inflateEnd tears down the stream.
    const std::string reason = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    if (!whole) {
        if (status == Z_STREAM_END) return std::unexpected(common::Error("bytes after the end of the gzip stream"));
        return std::unexpected(common::Error(reason.empty() ? "the gzip stream is cut short" : "invalid gzip stream: " + reason));
    }
    return out;
}

// Compresses in a single deflate call at level 6 with memory level 8. The output is sized by
// deflateBound, the worst case for this input, so Z_FINISH can finish in one pass and any other
// status is treated as a failure.
common::Result<std::string> gzip(std::string_view bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(common::Error("cannot start the gzip encoder"));
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    // total_out is the compressed length; the rest of the bound-sized buffer is discarded.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (status != Z_STREAM_END) return std::unexpected(common::Error("gzip compression failed"));
    return out;
}

// Two devices of one process store one after the other, each reading what the other wrote.
std::mutex& store_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: a detached thread may still store
    return *mutex;
}

}  // namespace

common::Result<ImageMetadata> image_metadata(const std::filesystem::path& image_path) {
    struct stat st {};
    if (::stat(image_path.c_str(), &st) != 0) return std::unexpected(common::Error::last_os_error());
    ImageMetadata meta;
    // Whole seconds toward 1970 on both sides of it: 1.5 s before it is -1.
    meta.mtime_secs = st.st_mtim.tv_sec < 0 && st.st_mtim.tv_nsec > 0 ? st.st_mtim.tv_sec + 1 : st.st_mtim.tv_sec;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    return meta;
}

// Always writes the object form, with paths in std::map order. If dump throws on text that is not
// UTF-8, the error is returned before gzip runs.
common::Result<std::string> encode(const IsoCache& cache) {
    Value entries = Value::object();
    for (const auto& [path, entry] : cache.entries) {
        Value v = Value::object();
        v["mtime_secs"] = entry.mtime_secs;
        v["size"] = entry.size;
        v["hash"] = entry.hash;
        entries[path] = std::move(v);
    }
    Value document = Value::object();
    document["entries"] = std::move(entries);
    std::string json;
    try {
        json = document.dump();
    } catch (const nlohmann::json::exception& e) {
        // A path or digest that is not UTF-8 cannot be written as JSON text.
        return std::unexpected(common::Error(e.what()));
    }
    return gzip(json);
}

// Inflates first, then parses under the same size limit. Both parse and schema failures become an
// Error that carries their text, and the fuzz target aborts if that text is empty.
common::Result<IsoCache> decode(std::string_view bytes) {
    const std::string json = TRY(gunzip(bytes));
    auto document = common::json::parse_record(json, common::json::Limits{.max_bytes = kMaxDocumentBytes});
    if (!document) return std::unexpected(common::Error(document.error().text()));
    auto cache = read_cache(*document);
    if (!cache) return std::unexpected(common::Error(cache.error().text()));
    return std::move(*cache);
}

// Reads at most kMaxDocumentBytes of raw bytes and then decodes them. Every failure, including a
// missing file, becomes nullopt and the reason is dropped.
std::optional<IsoCache> load(const std::filesystem::path& cache_path) {
    // A FIFO or device in its place is refused, never waited on.
    auto bytes = common::read_small_file(cache_path, kMaxDocumentBytes);
    if (!bytes) return std::nullopt;
    auto cache = decode(*bytes);
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

// Stats the image before loading the cache, so a missing image returns early. The key is the path
// text exactly as given, and an entry with a different whole-second time or size is a miss, not an
// error.
std::optional<std::string> lookup(const std::filesystem::path& cache_path, const std::string& image_path) {
    const auto meta = image_metadata(image_path);
    if (!meta) return std::nullopt;
    auto cache = load(cache_path);
    if (!cache) return std::nullopt;
    const auto found = cache->entries.find(image_path);
    if (found == cache->entries.end()) return std::nullopt;
    if (found->second.mtime_secs != meta->mtime_secs || found->second.size != meta->size) return std::nullopt;
    // cache is a local value, so its hash can be moved out.
    return std::move(found->second.hash);
}

// An image that cannot be stat'ed returns before the lock is taken and leaves the file untouched.
// Load, modify and write all happen under store_mutex, so each concurrent store in this process
// sees the entry the previous one wrote. Readers take no lock and rely on write_atomic replacing
// the file in one step.
void store(const std::filesystem::path& cache_path, const std::string& image_path, const std::string& digest) {
    const auto meta = image_metadata(image_path);
    if (!meta) return;
    const std::lock_guard lock(store_mutex());
    // An unreadable or absent cache starts out empty, which is how a damaged file gets replaced.
    IsoCache cache = load(cache_path).value_or(IsoCache{});
    cache.entries.insert_or_assign(image_path, CacheEntry{meta->mtime_secs, meta->size, digest});
    // The lambda lets TRY send an encode failure down the same warning path as a failed write.
    auto written = [&]() -> common::Result<void> { return common::write_atomic(cache_path, TRY(encode(cache))); }();
    if (!written)
        logging::warn(logging::GLISSO_EXT_ONLINE, "Failed to write ISO MD5 cache", logging::field("error", written.error().text()));
}

}  // namespace game_reporter::iso_md5_cache
