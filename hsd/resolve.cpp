#include "hsd/resolve.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.h"
#include "hsd/kept_buffers.h"

namespace hsd {
namespace {

using namespace archive_error;

__extension__ typedef unsigned __int128 HopIndex;  // hop numbers are sums of 64-bit counts

// The first struct whose file offset (data offset + 32) is `file_offset`. Structs of a parsed
// archive are in ascending order of their offsets.
std::optional<std::uint64_t> struct_at_file_offset(const Archive& archive, std::uint64_t file_offset) {
    if (file_offset < 32) return std::nullopt;
    const std::uint64_t data_offset = file_offset - 32;
    const auto& structs = archive.structs;
    const auto it = std::lower_bound(structs.begin(), structs.end(), data_offset,
                                     [](const ArchiveStruct& s, std::uint64_t o) { return s.offset < o; });
    if (it == structs.end() || it->offset != data_offset) return std::nullopt;
    return static_cast<std::uint64_t>(it - structs.begin());
}

// Looking through a struct's pointers costs one unit per pointer looked at.
std::optional<std::uint64_t> pointer_at(std::span<const StructPointer> pointers, std::uint32_t field,
                                         WorkBudget& budget) {
    std::uint64_t looked = 1;
    std::optional<std::uint64_t> target;
    for (const StructPointer& p : pointers) {
        if (p.field == field) {
            target = p.target;
            break;
        }
        ++looked;
    }
    budget.spend(looked);
    return target;
}

std::string hop_failure(HopIndex n, std::uint32_t field) {
    return fmt::format("hop {} (field 0x{:x}) is not a pointer", n, field);
}

std::string work_limit_text(const WorkBudget& budget) { return ArchiveError(WorkLimit{budget.limit()}).display(); }

// Follows `hop.field` hop.count times from `current`. A count above the number of structs ends on
// a cycle of that field after N steps, so the rest is taken modulo the cycle's length: the walk
// costs at most about 2N steps whatever the count, and the budget bounds the steps of all hops.
std::expected<std::uint64_t, std::string> follow_run(const Archive& archive, std::uint64_t current, const Hop& hop,
                                                     HopIndex first_number, WorkBudget& budget) {
    const std::uint64_t n = archive.structs.size();
    const std::uint64_t plain = std::min<std::uint64_t>(hop.count, n);
    const auto step = [&](std::uint64_t from) { return pointer_at(archive.pointers_of(from), hop.field, budget); };
    for (std::uint64_t j = 0; j < plain; ++j) {
        const auto next = step(current);
        if (budget.spent()) return std::unexpected(work_limit_text(budget));
        if (!next) return std::unexpected(hop_failure(first_number + j, hop.field));
        current = *next;
    }
    if (hop.count > n) {
        std::uint64_t cycle = 0;
        std::uint64_t walker = current;
        do {
            walker = *step(walker);
            ++cycle;
            if (budget.spent()) return std::unexpected(work_limit_text(budget));
        } while (walker != current);
        for (std::uint64_t rest = (hop.count - n) % cycle; rest > 0; --rest) current = *step(current);
    }
    return current;
}

// Hashing or comparing a name costs one unit per kBytesPerWorkUnit bytes of it (names may be
// long: a table may name one long string many times over).
std::uint64_t name_work(std::string_view name) { return name.size() / kBytesPerWorkUnit; }

// The struct an anchor names; a root is looked up in `roots`, which is built on first need.
std::expected<std::uint64_t, std::string> resolve_in(const Archive& archive, const Anchor& anchor, WorkBudget& budget,
                                                     std::optional<RootIndex>& roots) {
    if (const auto* offset = std::get_if<FileOffsetAnchor>(&anchor)) {
        if (const auto index = struct_at_file_offset(archive, offset->offset)) return *index;
        return std::unexpected(fmt::format("no struct starts at file offset 0x{:x}", offset->offset));
    }
    const auto& root = std::get<RootAnchor>(anchor);
    if (!roots) roots.emplace(archive, budget);
    const auto found = roots->find(archive, root.symbol, budget);
    if (budget.spent()) return std::unexpected(work_limit_text(budget));
    if (!found) return std::unexpected("no root symbol " + root.symbol);
    std::uint64_t current = archive.roots[*found].target;
    HopIndex number = 0;
    for (const Hop& hop : root.hops) {
        current = TRY(follow_run(archive, current, hop, number, budget));
        number += hop.count;
    }
    return current;
}

// subtree_hash_text, its walk paid from the budget.
std::string hash_text(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                      WorkBudget& budget) {
    StructHasher hasher(archive, index, cut);
    const Digest digest = hasher.hash(index);
    budget.spend(hasher.work());
    return digest_hex(digest, 4);
}

std::array<std::uint8_t, 4> decode_sha_prefix(const std::string& sha) {
    const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value(sha[2 * i]) * 16 + value(sha[2 * i + 1]));
    return bytes;
}

std::optional<std::string> twin_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "usd") return name.substr(0, dot) + ".dat";
    if (extension == "dat") return name.substr(0, dot) + ".usd";
    return std::nullopt;
}

struct Located {
    const Archive* archive;
    std::uint64_t index;
};

// Size of the output file as `Archive::write` would lay it out, kept up to date while structs are
// appended, so that a file whose links would multiply past the format's 32-bit sizes stops early
// instead of growing without bound.
class OutputSize {
public:
    OutputSize(const Archive& archive, std::uint64_t limit) : limit_(std::min(limit, Archive::kMaxFileSize)) {
        for (const auto& s : archive.structs) add_struct(s.align, s.size, s.pointer_count);
        fixed_ = 32 + 8 * std::uint64_t{archive.roots.size()};
        for (const auto& r : archive.roots) fixed_ += r.name.size() + 1;
        for (const auto& r : archive.references)
            if (!is_link_symbol(r.name)) fixed_ += 8 + r.name.size() + 1;
    }
    void add_struct(std::uint32_t align, std::uint64_t length, std::uint64_t pointers) {
        data_end_ = placement_after(data_end_, align) + length;
        pointers_ += pointers;
    }
    void add_pointers(std::uint64_t pointers) { pointers_ += pointers; }
    [[nodiscard]] ArchiveResult<void> check() const {
        const std::uint64_t size = fixed_ + data_end_ + 4 * pointers_;
        if (size > limit_) return fail(TooLarge{size});
        return {};
    }

private:
    std::uint64_t data_end_ = 0;
    std::uint64_t pointers_ = 0;
    std::uint64_t fixed_ = 0;
    std::uint64_t limit_;
};

class Resolver {
public:
    Resolver(const Archive& input, const DiscReader& reader, std::uint64_t size_limit, std::uint64_t work_limit)
        : reader_(reader), size_(input, size_limit), budget_(work_limit) {}
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver() {
        kept::keep<std::uint64_t, kept::kFirstSortBuffer>(std::move(new_index_));
        kept::keep(std::move(subtree_));
    }

    // The output archive is `input` itself, its link references taken out.
    ArchiveResult<LinkedArchive> run(Archive&& input) {
        LinkedArchive out;
        const std::vector<ExternalReference> references = std::move(input.references);
        out.archive = std::move(input);
        out.archive.references.clear();
        for (const auto& r : references)
            if (!is_link_symbol(r.name)) out.archive.references.push_back(r);
        // The pass over the file's bytes that a copy of it costs, paid whether or not one is made,
        // so that both forms of the call stop at the same point.
        budget_.spend(out.archive.bytes.size() / kBytesPerWorkUnit);
        TRY_VOID(within_budget());

        bool spliced = false;
        for (const auto& reference : references) {
            if (!is_link_symbol(reference.name)) continue;
            const LinkSpec spec = TRY(LinkSpec::parse(reference.name));
            const auto found = locate(spec, reference.name, out.notes);
            TRY_VOID(within_budget());
            if (!found) return std::unexpected(found.error());
            TRY_VOID(splice(out.archive, *found, spec, reference));
            TRY_VOID(within_budget());
            spliced = true;
        }
        if (spliced) out.archive.strings.reset();
        return out;
    }

private:
    [[nodiscard]] ArchiveResult<void> within_budget() const {
        if (budget_.spent()) return fail(WorkLimit{budget_.limit()});
        return {};
    }

    // Every step below may spend the budget; once it is spent the answers no longer matter and
    // the call fails with WorkLimit, checked after each step so that no further work starts.
    ArchiveResult<Located> locate(const LinkSpec& spec, const std::string& s, std::vector<std::string>& notes) {
        const std::string& p = spec.file;
        const std::span<const std::uint32_t> cut(spec.cut);
        std::string reason;
        std::optional<std::string> raw_failure;
        std::vector<std::string> searched;

        const auto primary = load_disc_archive(cache_, reader_, p, budget_);
        TRY_VOID(within_budget());
        if (!primary) {
            raw_failure = primary.error();
            reason = fmt::format("{} could not be read ({})", p, primary.error());
        } else {
            const Archive& archive = (*primary)->archive;
            const auto anchor = resolve_anchor(**primary, spec.anchor, budget_);
            TRY_VOID(within_budget());
            if (anchor) {
                if (!spec.sha) return Located{&archive, *anchor};
                const std::string h = hash_text(archive, *anchor, cut, budget_);
                TRY_VOID(within_budget());
                if (h == *spec.sha) return Located{&archive, *anchor};
                if (spec.strict) return fail(HashMismatch{s, *spec.sha, h});
                notes.push_back(fmt::format(
                    "{}: the asset on the disc differs from the recorded one ({} vs {}); using the disc's version", s,
                    *spec.sha, h));
                return Located{&archive, *anchor};
            }
            reason = anchor.error();
            const auto j = find_recorded_asset(**primary, spec, budget_);
            TRY_VOID(within_budget());
            if (j) {
                notes.push_back(fmt::format("{}: {}; found the recorded asset at 0x{:x} in {}", s, reason,
                                            std::uint64_t{archive.structs[*j].offset} + 32, p));
                return Located{&archive, *j};
            }
            if (spec.sha) {
                searched.push_back(p);
            } else if (spec.at) {
                if (const auto fallback = struct_at_file_offset(archive, *spec.at)) {
                    notes.push_back(fmt::format("{}: {}; used the fallback offset", s, reason));
                    return Located{&archive, *fallback};
                }
            }
        }

        if (const auto t = twin_name(p)) {
            const auto twin = load_disc_archive(cache_, reader_, *t, budget_);
            TRY_VOID(within_budget());
            if (twin) {
                const Archive& archive = (*twin)->archive;
                std::optional<std::uint64_t> k;
                if (std::holds_alternative<RootAnchor>(spec.anchor)) {
                    const auto found = resolve_anchor(**twin, spec.anchor, budget_);
                    TRY_VOID(within_budget());
                    if (found) {
                        k = *found;
                        const bool recorded = spec.sha && hash_text(archive, *k, cut, budget_) == *spec.sha;
                        TRY_VOID(within_budget());
                        if (recorded) {
                            notes.push_back(fmt::format("{}: {}; found the recorded asset in {}", s, reason, *t));
                            return Located{&archive, *k};
                        }
                    }
                }
                const auto m = find_recorded_asset(**twin, spec, budget_);
                TRY_VOID(within_budget());
                if (m) {
                    notes.push_back(fmt::format("{}: {}; found the recorded asset in {}", s, reason, *t));
                    return Located{&archive, *m};
                }
                if (k && !spec.strict) {
                    notes.push_back(fmt::format(
                        "{}: {}; used the same asset of {}, which differs from the recorded one", s, reason, *t));
                    return Located{&archive, *k};
                }
                if (spec.sha) searched.push_back(*t);
            }
        }

        if (raw_failure) return fail(DiscRead{p, *raw_failure});
        if (const auto* offset = std::get_if<FileOffsetAnchor>(&spec.anchor)) return fail(NoStructAt{p, offset->offset});
        if (!searched.empty()) reason += fmt::format("; the recorded asset is not in {}", fmt::join(searched, " or "));
        return fail(Unresolved{s, std::move(reason)});
    }

    // The structs reachable from `anchor` in `from`, not following the anchor's pointers at the
    // fields in `cut`, into `subtree_`, each marked in `new_index_`. Both are dense arrays over the
    // disc file's structs in kept storage, made once per call and cleared link by link (a table
    // of the links' structs alone would be mapped and faulted in afresh on every call).
    void collect(const Archive& from, std::uint64_t anchor, std::span<const std::uint32_t> cut) {
        const std::size_t count = from.structs.size();
        if (new_index_.size() < count) {
            kept::reserve_more<std::uint64_t, kept::kFirstSortBuffer>(new_index_, count - new_index_.size(), kept::Growth::Exact);
            new_index_.resize(count, kNotInSubtree);
        }
        subtree_.clear();  // first: the last link's structs need no room, nor a copy
        kept::reserve_more(subtree_, count, kept::Growth::Exact);
        subtree_.push_back(static_cast<std::uint32_t>(anchor));  // a parsed archive has fewer than 2^32 structs
        new_index_[anchor] = kInSubtree;
        for (std::size_t next = 0; next < subtree_.size(); ++next) {
            const std::uint64_t current = subtree_[next];
            for (const StructPointer& p : from.pointers_of(current)) {
                if (current == anchor && std::find(cut.begin(), cut.end(), p.field) != cut.end()) continue;
                if (new_index_[p.target] != kNotInSubtree) continue;
                new_index_[p.target] = kInSubtree;
                subtree_.push_back(static_cast<std::uint32_t>(p.target));
            }
        }
    }

    ArchiveResult<void> splice(Archive& out, const Located& found, const LinkSpec& spec,
                               const ExternalReference& reference) {
        const Archive& from = *found.archive;
        collect(from, found.index, spec.cut);
        // Whichever way this link ends, the next one finds the table clear.
        struct Unmark {
            ~Unmark() {
                for (const std::uint32_t old : subtree) new_index[old] = kNotInSubtree;
            }
            const LargeVector<std::uint32_t>& subtree;
            LargeVector<std::uint64_t>& new_index;
        } unmark{subtree_, new_index_};
        budget_.spend(subtree_.size());
        TRY_VOID(within_budget());
        // In offset order: a parsed archive's structs are in ascending order of their offsets, each
        // offset once.
        std::sort(subtree_.begin(), subtree_.end());
        // Room for all the copies at once: grown a struct at a time, the arrays would be mapped
        // afresh at every doubling and each page of every mapping faulted in. Not for copies that
        // could never be written: those stop at the size check below.
        std::uint64_t copied_bytes = 0;
        std::uint64_t copied_pointers = 0;
        for (const std::uint64_t old : subtree_) {
            copied_bytes += from.structs[old].size;
            copied_pointers += from.structs[old].pointer_count;
        }
        // A location's struct whose pointer list is full moves it to the end of the array with room
        // to double (Archive::add_pointer): a list grown by k ends with room for at most twice its
        // count and k, and all its moves together take no more than twice that. The locations'
        // structs sorted, so that each struct's count is one run.
        kept::KeptVector<std::uint64_t, kept::kSecondSortBuffer> added_to(reference.locations.size());
        for (const ReferenceLocation& location : reference.locations) added_to->push_back(location.struct_index);
        std::sort(added_to->begin(), added_to->end());
        std::uint64_t moved_pointers = 0;
        for (auto run = added_to->begin(); run != added_to->end();) {
            const auto run_end = std::upper_bound(run, added_to->end(), *run);
            const std::uint64_t index = *run;
            const auto added = static_cast<std::uint64_t>(run_end - run);
            if (index < out.structs.size())
                moved_pointers += 4 * std::max<std::uint64_t>(4, out.structs[index].pointer_room + added);
            run = run_end;
        }
        // In storage kept from an earlier call where there is some. Exactly for the first link (a
        // file's only one, mostly: doubled, the arrays would map and keep twice what it needs),
        // doubling for later ones, whose copies would otherwise be copied again at every link.
        if (out.bytes.size() + copied_bytes <= Archive::kMaxFileSize &&
            moved_pointers <= Archive::kMaxFileSize) {
            const auto growth = spliced_ == 0 ? kept::Growth::Exact : kept::Growth::Doubling;
            kept::reserve_more(out.bytes, copied_bytes, growth);
            kept::reserve_more(out.structs, subtree_.size(), growth);
            kept::reserve_more(out.pointers, copied_pointers + moved_pointers, growth);
        }
        ++spliced_;

        for (const std::uint64_t old : subtree_) {
            const ArchiveStruct& s = from.structs[old];
            size_.add_struct(s.align, s.size, s.pointer_count);
            TRY_VOID(size_.check());
            budget_.spend(1 + std::uint64_t{s.pointer_count} + s.size / kBytesPerWorkUnit);
            TRY_VOID(within_budget());
            new_index_[old] = out.add_struct(from.struct_bytes(old), {}, s.align, s.offset);
        }
        std::vector<StructPointer> copied;
        for (const std::uint64_t old : subtree_) {
            copied.clear();
            for (const StructPointer& p : from.pointers_of(old)) {
                if (old == found.index && std::find(spec.cut.begin(), spec.cut.end(), p.field) != spec.cut.end())
                    continue;
                copied.push_back(StructPointer{new_index_[p.target], p.field});
            }
            out.set_pointers(new_index_[old], copied);
        }
        const std::uint64_t anchor = new_index_[found.index];
        size_.add_pointers(reference.locations.size());
        TRY_VOID(size_.check());
        for (const ReferenceLocation& location : reference.locations)
            out.add_pointer(location.struct_index, StructPointer{anchor, location.field});
        return {};
    }

    // A disc file's struct that is not in the subtree being copied, and one that is but has no copy yet.
    static constexpr std::uint64_t kNotInSubtree = UINT64_MAX;
    static constexpr std::uint64_t kInSubtree = UINT64_MAX - 1;

    const DiscReader& reader_;
    std::uint64_t spliced_ = 0;  // links spliced so far
    LargeVector<std::uint64_t> new_index_;  // by a disc file's struct: its copy's index, or a mark above
    LargeVector<std::uint32_t> subtree_;    // the structs of one link's copy
    DiscCache cache_;
    OutputSize size_;
    WorkBudget budget_;
};

}  // namespace

std::expected<CachedArchive*, std::string> load_disc_archive(DiscCache& cache, const DiscReader& reader,
                                                            const std::string& name, WorkBudget& budget) {
    auto it = cache.find(name);
    if (it == cache.end()) {
        std::variant<std::string, CachedArchive> entry;
        auto bytes = reader(name);
        if (!bytes) {
            entry = std::move(bytes).error();
        } else if (const std::size_t length = bytes->size(); auto parsed = Archive::parse(std::move(*bytes))) {
            std::uint64_t size = parsed->structs.size() + length / kBytesPerWorkUnit;
            size += parsed->pointers.size();
            budget.spend(size);
            entry = CachedArchive{std::move(*parsed), std::nullopt, std::nullopt};
        } else {
            entry = parsed.error().display();
        }
        it = cache.emplace(name, std::move(entry)).first;
    }
    if (auto* failure = std::get_if<std::string>(&it->second)) return std::unexpected(*failure);
    return &std::get<CachedArchive>(it->second);
}

DiscFile copy_disc_file(std::span<const std::uint8_t> bytes) {
    DiscFile copy = kept::take<std::uint8_t>(bytes.size());
    append_copy(copy, bytes);
    return copy;
}

RootIndex::RootIndex(const Archive& archive, WorkBudget& budget, NameHash hash) : hash_(hash) {
    const auto& roots = archive.roots;
    if (roots.empty()) return;
    // No parsed file comes near 2^32 roots (8 bytes each); more are refused as too much work.
    if (roots.size() >= std::numeric_limits<std::uint32_t>::max()) {
        budget.spend(std::numeric_limits<std::uint64_t>::max());
        return;
    }
    if (!budget.spend(roots.size())) return;
    // At most half full: every probe sequence meets an empty slot soon.
    const std::uint64_t capacity = std::bit_ceil(std::max<std::uint64_t>(8, 2 * std::uint64_t{roots.size()}));
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (std::uint64_t i = 0; i < roots.size(); ++i) {
        const std::string_view name = roots[i].name;
        const std::uint64_t placed = hash_(name);
        const auto tag = static_cast<std::uint32_t>(placed >> 32);
        if (!budget.spend(name_work(name))) return;
        for (std::uint64_t at = placed & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.root_after == 0) {
                slot = Slot{static_cast<std::uint32_t>(i + 1), tag};
                break;
            }
            if (slot.tag == tag) {
                if (!budget.spend(name_work(name))) return;
                if (roots[slot.root_after - 1].name == name) break;  // a later root of that name: the first stays
            }
            if (!budget.spend(1)) return;
        }
    }
}

std::optional<std::uint64_t> RootIndex::find(const Archive& archive, std::string_view name, WorkBudget& budget) const {
    if (!budget.spend(1 + name_work(name)) || slots_.empty()) return std::nullopt;
    const std::uint64_t placed = hash_(name);
    const auto tag = static_cast<std::uint32_t>(placed >> 32);
    for (std::uint64_t at = placed & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.root_after == 0) return std::nullopt;
        if (slot.tag == tag) {
            if (!budget.spend(name_work(name))) return std::nullopt;
            if (archive.roots[slot.root_after - 1].name == name) return slot.root_after - 1;
        }
        if (!budget.spend(1)) return std::nullopt;
    }
}

std::expected<std::uint64_t, std::string> resolve_anchor(const Archive& archive, const Anchor& anchor) {
    WorkBudget budget;
    return resolve_anchor(archive, anchor, budget);
}

std::expected<std::uint64_t, std::string> resolve_anchor(const Archive& archive, const Anchor& anchor,
                                                         WorkBudget& budget) {
    std::optional<RootIndex> roots;
    return resolve_in(archive, anchor, budget, roots);
}

std::expected<std::uint64_t, std::string> resolve_anchor(CachedArchive& cached, const Anchor& anchor,
                                                         WorkBudget& budget) {
    return resolve_in(cached.archive, anchor, budget, cached.roots);
}

std::optional<std::uint64_t> find_recorded_asset(CachedArchive& cached, const LinkSpec& spec, WorkBudget& budget) {
    if (!spec.sha) return std::nullopt;
    const Archive& archive = cached.archive;
    const std::span<const std::uint32_t> cut(spec.cut);
    if (spec.at) {
        if (const auto first = struct_at_file_offset(archive, *spec.at))
            if (hash_text(archive, *first, cut, budget) == *spec.sha && !budget.spent()) return first;
    }
    if (!cached.digests) {
        // Paid for once per file, at its load: one walk over its structs and pointers.
        StructHasher hasher(archive, StructHasher::Memo::Dense);
        std::vector<Digest> digests;
        digests.reserve(archive.structs.size());
        for (std::uint64_t i = 0; i < archive.structs.size(); ++i) digests.push_back(hasher.hash(i));
        cached.digests = std::move(digests);
    }
    const auto prefix = decode_sha_prefix(*spec.sha);
    const auto& digests = *cached.digests;
    Sha1 sha;
    for (std::uint64_t j = 0; j < archive.structs.size(); ++j) {
        // With a cut each struct's digest is taken anew, its bytes hashed again for every link.
        const ArchiveStruct& candidate_struct = archive.structs[j];
        const std::uint64_t cost =
            cut.empty() ? 1 : 1 + std::uint64_t{candidate_struct.pointer_count} + candidate_struct.size / kBytesPerWorkUnit;
        if (!budget.spend(cost)) return std::nullopt;
        const Digest candidate = cut.empty() ? digests[j] : cut_digest(archive, j, cut, digests, sha);
        if (!std::equal(prefix.begin(), prefix.end(), candidate.begin())) continue;
        if (hash_text(archive, j, cut, budget) == *spec.sha && !budget.spent()) return j;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> collect_subtree(const Archive& archive, std::uint64_t anchor,
                                           std::span<const std::uint32_t> cut) {
    std::vector<std::uint64_t> visited{anchor};
    std::unordered_set<std::uint64_t> seen{anchor};
    for (std::size_t next = 0; next < visited.size(); ++next) {
        const std::uint64_t current = visited[next];
        for (const StructPointer& p : archive.pointers_of(current)) {
            if (current == anchor && std::find(cut.begin(), cut.end(), p.field) != cut.end()) continue;
            if (seen.insert(p.target).second) visited.push_back(p.target);
        }
    }
    return visited;
}

ArchiveResult<LinkedArchive> resolve_links(const Archive& archive, const DiscReader& reader,
                                           std::uint64_t size_limit, std::uint64_t work_limit) {
    Archive copy;
    copy.structs = kept::kept_copy<ArchiveStruct>(archive.structs);
    copy.pointers = kept::kept_copy<StructPointer>(archive.pointers);  // where the structs' pointer lists lie
    copy.bytes = kept::kept_copy<std::uint8_t>(archive.bytes);
    copy.roots = archive.roots;
    copy.references = archive.references;
    copy.strings = archive.strings;
    copy.root_name_offsets = archive.root_name_offsets;
    copy.reference_name_offsets = archive.reference_name_offsets;
    copy.header_tail = archive.header_tail;
    copy.header_word5 = archive.header_word5;
    return resolve_links(std::move(copy), reader, size_limit, work_limit);
}

ArchiveResult<LinkedArchive> resolve_links(Archive&& archive, const DiscReader& reader, std::uint64_t size_limit,
                                           std::uint64_t work_limit) {
    Resolver resolver(archive, reader, size_limit, work_limit);
    return resolver.run(std::move(archive));
}

}  // namespace hsd
