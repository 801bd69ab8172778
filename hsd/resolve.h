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
#include <string_view>
#include <variant>
#include <vector>

#include "common/keyed_hash.h"
#include "hsd/archive.h"
#include "hsd/hash.h"
#include "hsd/link_spec.h"

namespace hsd {

// What one resolve_links call may visit in all: the structs and pointers of the disc files it loads,
// every pointer looked at while following hops, every struct and pointer hashed or scanned while
// searching for a recorded asset, every struct and pointer copied; and one unit per
// kBytesPerWorkUnit bytes of the disc files loaded, of the game file copied into the output, and of
// every struct hashed or copied (so 2^23 units are also 256 MiB of bytes). Real game files need a
// few hundred thousand; a crafted file (hops around long cycles, links that each search a whole
// file, many copies of one large struct) stops here instead of holding the emulator for minutes
// and its memory for gigabytes.
inline constexpr std::uint64_t kResolveWorkLimit = std::uint64_t{1} << 23;

class WorkBudget {
public:
    explicit WorkBudget(std::uint64_t limit = kResolveWorkLimit) : limit_(limit), left_(limit) {}
    // False once more than the limit has been asked for in all; it stays spent.
    bool spend(std::uint64_t units) {
        if (units > left_) {
            left_ = 0;
            spent_ = true;
        } else {
            left_ -= units;
        }
        return !spent_;
    }
    [[nodiscard]] bool spent() const { return spent_; }
    [[nodiscard]] std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t left_;
    bool spent_ = false;
};

// The bytes of a disc file (an owned copy), or a failure text that becomes the reason of DiscRead.
// The parse takes the copy over as its archive's bytes (hsd/archive.h).
using DiscFile = LargeVector<std::uint8_t>;
using DiscReader = std::function<std::expected<DiscFile, std::string>(const std::string& name)>;

// A reader's copy of `bytes`, in storage an earlier call kept (hsd/kept_buffers.h): the parsed
// archive's bytes, which the copy becomes, and a written file are kept when they go, so that
// reading a file of megabytes does not fault in fresh pages on every call.
[[nodiscard]] DiscFile copy_disc_file(std::span<const std::uint8_t> bytes);

// The roots of one archive by name, for root anchors: each name leads to its first root in table
// order, as a linear search would find it. An open-addressing table of root numbers, so that a
// file of a million roots named by thousands of links costs one pass over its roots and a few
// probes per link instead of a search of the whole table per link.
//
// Its work is paid from a budget: one unit per root up front (before the table is allocated), one
// per kBytesPerWorkUnit bytes of every name hashed and one per slot probed, both when building and
// when looking up, so that names that collide after all end in WorkLimit rather than a long search.
// Bound to the archive it was built over: the archive's roots must not change while it is used.
class RootIndex {
public:
    // Where the index places a name. By default the process's keyed hash (common/keyed_hash.h),
    // so names cannot be computed to share a slot; tests pass an unkeyed one to show the charge.
    using NameHash = std::uint64_t (*)(std::string_view name) noexcept;

    // An index that stops filling once `budget` is spent (the call fails with WorkLimit then).
    RootIndex(const Archive& archive, WorkBudget& budget, NameHash hash = &common::keyed_hash);
    // The index in `archive.roots` of the first root named `name`.
    [[nodiscard]] std::optional<std::uint64_t> find(const Archive& archive, std::string_view name,
                                                    WorkBudget& budget) const;

private:
    struct Slot {
        std::uint32_t root_after = 0;  // root number + 1; 0: empty
        std::uint32_t tag = 0;         // the name hash's high half: most other names differ there
    };
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    NameHash hash_;
};

struct CachedArchive {
    Archive archive;
    std::optional<std::vector<Digest>> digests;  // one per struct, index order, on first need
    std::optional<RootIndex> roots;              // on the first root anchor looked up in it
};

// Per call: file name -> failure text or parsed archive. Node-based: entries never move.
using DiscCache = std::map<std::string, std::variant<std::string, CachedArchive>, std::less<>>;

// A file parsed for the first time spends its structs and pointers from `budget`.
[[nodiscard]] std::expected<CachedArchive*, std::string> load_disc_archive(DiscCache& cache, const DiscReader& reader,
                                                                          const std::string& name, WorkBudget& budget);

// The struct an anchor names, or the failure text (the WorkLimit text once `budget` is spent). A
// root anchor is looked up in the cached archive's root index, built on first need.
[[nodiscard]] std::expected<std::uint64_t, std::string> resolve_anchor(CachedArchive& cached, const Anchor& anchor,
                                                                       WorkBudget& budget);
// The same over an archive of its own (an index of its roots is built for the one lookup).
[[nodiscard]] std::expected<std::uint64_t, std::string> resolve_anchor(const Archive& archive, const Anchor& anchor,
                                                                       WorkBudget& budget);
[[nodiscard]] std::expected<std::uint64_t, std::string> resolve_anchor(const Archive& archive, const Anchor& anchor);

// The struct whose hash matches the link's `sha` option (trying `at` first), if any; none once `budget`
// is spent.
[[nodiscard]] std::optional<std::uint64_t> find_recorded_asset(CachedArchive& cached, const LinkSpec& spec,
                                                               WorkBudget& budget);

// The structs reachable from `anchor` (itself included), not following the anchor's pointers at
// the fields in `cut`. Order unspecified.
[[nodiscard]] std::vector<std::uint64_t> collect_subtree(const Archive& archive, std::uint64_t anchor,
                                                         std::span<const std::uint32_t> cut);

struct LinkedArchive {
    Archive archive;
    std::vector<std::string> notes;  // at most one per link, in link order
};

// Fails with the first error: MalformedLink, HashMismatch, DiscRead, NoStructAt, Unresolved,
// TooLarge as soon as the linked file would exceed `size_limit` (the format's 32-bit sizes; tests
// pass less), so that links copying large subtrees many times stop early, or WorkLimit once the
// call has visited more than `work_limit` structs and pointers.
[[nodiscard]] ArchiveResult<LinkedArchive> resolve_links(const Archive& archive, const DiscReader& reader,
                                                         std::uint64_t size_limit = Archive::kMaxFileSize,
                                                         std::uint64_t work_limit = kResolveWorkLimit);
// The same, the linked archive built in `archive`'s own arrays rather than in a copy of them: for
// a caller that has no further use for it. Gone on failure as well.
[[nodiscard]] ArchiveResult<LinkedArchive> resolve_links(Archive&& archive, const DiscReader& reader,
                                                         std::uint64_t size_limit = Archive::kMaxFileSize,
                                                         std::uint64_t work_limit = kResolveWorkLimit);

}  // namespace hsd
