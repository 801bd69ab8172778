#pragma once
// Link resolution: every external reference of a game file whose name is a link symbol is
// replaced by a copy of the struct it names (with everything reachable from it) taken from another
// file of the disc image, read through a caller's reader.
//
// When the anchor of a link no longer leads to the recorded asset (its `sha`), the asset is
// searched for by structural hash in the named file and in its twin (".usd" <-> ".dat"); every
// fallback taken becomes one note. Everything lives for one call: each disc file is read and
// parsed at most once per call, and its digest list is computed at most once, on first search.
// Single-threaded; no global state; the input archive is never changed.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hsd/archive.h"
#include "hsd/hash.h"
#include "hsd/link_spec.h"

namespace hsd {

// The bytes of a disc file (an owned copy), or a failure text that becomes the reason of DiscRead.
using DiscReader = std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::string& name)>;

struct CachedArchive {
    Archive archive;
    std::optional<std::vector<Digest>> digests;  // one per struct, index order, on first need
};

// Per call: file name -> failure text or parsed archive. Node-based: entries never move.
using DiscCache = std::map<std::string, std::variant<std::string, CachedArchive>, std::less<>>;

[[nodiscard]] std::expected<CachedArchive*, std::string> load_disc_archive(DiscCache& cache, const DiscReader& reader,
                                                                          const std::string& name);

// The struct an anchor names, or the failure text.
[[nodiscard]] std::expected<std::uint64_t, std::string> resolve_anchor(const Archive& archive, const Anchor& anchor);

// The struct whose hash matches the spec's `sha` (trying `at` first), if any.
[[nodiscard]] std::optional<std::uint64_t> find_recorded_asset(CachedArchive& cached, const LinkSpec& spec);

// The structs reachable from `anchor` (itself included), not following the anchor's pointers at
// the fields in `cut`. Order unspecified.
[[nodiscard]] std::vector<std::uint64_t> collect_subtree(const Archive& archive, std::uint64_t anchor,
                                                         std::span<const std::uint32_t> cut);

struct LinkedArchive {
    Archive archive;
    std::vector<std::string> notes;  // at most one per link, in link order
};

// Fails with the first error: MalformedLink, HashMismatch, DiscRead, NoStructAt, Unresolved, or
// TooLarge as soon as the linked file would exceed `size_limit` (the format's 32-bit sizes; tests
// pass less), so that links copying large subtrees many times stop early.
[[nodiscard]] ArchiveResult<LinkedArchive> resolve_links(const Archive& archive, const DiscReader& reader,
                                                         std::uint64_t size_limit = Archive::kMaxFileSize);

}  // namespace hsd
