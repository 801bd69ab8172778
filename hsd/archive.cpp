#include "hsd/archive.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "common/error.h"
#include "common/fatal.h"
#include "common/text.h"

namespace hsd {
namespace {

using namespace archive_error;

constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;

// A root or reference table entry: a data offset and the name at its name offset.
struct NamedEntry {
    std::uint32_t offset;
    std::uint32_t name_offset;
    std::string name;
};

struct ReferenceEntry {
    NamedEntry entry;
    std::vector<std::uint32_t> chain;
};

// The struct holding the field at data offset `o`, and the field's offset inside it.
struct FieldPlace {
    std::uint64_t index;
    std::uint32_t rel;
};

// The set of struct boundaries, one bit per data offset 0..D: marking is constant time and the
// ascending list comes out of one pass over the words, where sorting a list of every target would
// dominate the parse. D is at most the file's length, so the bits take an eighth of it.
class BoundarySet {
public:
    explicit BoundarySet(std::uint32_t data_size) : words_(std::uint64_t{data_size} / 64 + 1, 0) {}
    void add(std::uint32_t offset) { words_[offset / 64] |= std::uint64_t{1} << (offset % 64); }
    // The boundaries below `end`, ascending.
    [[nodiscard]] std::vector<std::uint32_t> below(std::uint32_t end) const {
        std::size_t count = 0;
        for (const std::uint64_t word : words_) count += static_cast<std::size_t>(__builtin_popcountll(word));
        std::vector<std::uint32_t> starts;
        starts.reserve(count);
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
                const auto offset = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
                if (offset >= end) return starts;
                starts.push_back(offset);
            }
        }
        return starts;
    }

private:
    std::vector<std::uint64_t> words_;
};

class StructMap {
public:
    explicit StructMap(std::vector<std::uint32_t> starts, std::uint32_t data_size)
        : starts_(std::move(starts)), data_size_(data_size) {}

    [[nodiscard]] const std::vector<std::uint32_t>& starts() const { return starts_; }
    [[nodiscard]] std::uint64_t end_of(std::uint64_t index) const {
        return index + 1 < starts_.size() ? starts_[index + 1] : data_size_;
    }
    // Every target and root offset is a start by construction. Tables usually go through the data
    // in order, so the struct after the previous answer is tried before a binary search.
    [[nodiscard]] std::uint64_t index_of_start(std::uint32_t start) const {
        for (const std::uint64_t guess : {hint_, hint_ + 1})
            if (guess < starts_.size() && starts_[guess] == start) return hint_ = guess;
        hint_ = static_cast<std::uint64_t>(std::lower_bound(starts_.begin(), starts_.end(), start) - starts_.begin());
        return hint_;
    }
    [[nodiscard]] ArchiveResult<FieldPlace> locate(std::uint32_t o) const {
        // Greatest start <= o; 0 is always a start and o < D here.
        std::uint64_t index = 0;
        if (o >= starts_[field_hint_] && o < end_of(field_hint_)) {
            index = field_hint_;
        } else if (field_hint_ + 1 < starts_.size() && o >= starts_[field_hint_ + 1] && o < end_of(field_hint_ + 1)) {
            index = field_hint_ + 1;
        } else {
            const auto it = std::upper_bound(starts_.begin(), starts_.end(), o);
            index = static_cast<std::uint64_t>(it - starts_.begin()) - 1;
        }
        field_hint_ = index;
        const std::uint32_t rel = o - starts_[index];
        if (std::uint64_t{o} + 4 > end_of(index)) return fail(Straddle{o});
        return FieldPlace{index, rel};
    }

private:
    std::vector<std::uint32_t> starts_;
    std::uint32_t data_size_;
    mutable std::uint64_t hint_ = 0;
    mutable std::uint64_t field_hint_ = 0;
};

// The raw bytes of the name at `offset`: up to the first 0x00 or the end of the table.
ArchiveResult<std::string_view> raw_name(std::span<const std::uint8_t> table, std::uint32_t offset) {
    if (offset > table.size()) return fail(Truncated{offset, table.size()});
    const auto rest = table.subspan(offset);
    if (rest.empty()) return std::string_view();  // an empty table may have no storage at all
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    const std::size_t length = nul ? static_cast<std::size_t>(nul - rest.data()) : rest.size();
    return std::string_view(reinterpret_cast<const char*>(rest.data()), length);
}

std::string decode_name(std::string_view raw) {
    if (common::is_valid_utf8(raw)) return std::string(raw);
    return common::lossy_utf8(raw);
}

// Entries may share one name offset, so a small file could name a long string a million times
// over; the names read from the tables together may take the table once plus a generous length
// per entry, which no file that gives each entry its own name comes near.
class NameReader {
public:
    NameReader(std::span<const std::uint8_t> table, std::uint64_t entries)
        : table_(table), allowance_(table.size() + kBytesPerEntry * entries) {}

    ArchiveResult<NamedEntry> entry(const std::uint8_t* at) {
        const std::uint32_t name_offset = load_be32(at + 4);
        const std::string_view raw = TRY(raw_name(table_, name_offset));
        read_ += raw.size();
        if (read_ > allowance_) return fail(NamesTooLong{read_});
        return NamedEntry{load_be32(at), name_offset, decode_name(raw)};
    }

private:
    static constexpr std::uint64_t kBytesPerEntry = 256;
    std::span<const std::uint8_t> table_;
    std::uint64_t allowance_;
    std::uint64_t read_ = 0;
};

}  // namespace

ArchiveResult<std::string> read_archive_name(std::span<const std::uint8_t> table, std::uint32_t offset) {
    return decode_name(TRY(raw_name(table, offset)));
}

ArchiveResult<Archive> Archive::parse(std::span<const std::uint8_t> bytes) {
    const std::size_t length = bytes.size();
    if (length < kHeaderSize) return fail(Truncated{kHeaderSize, length});
    const std::uint8_t* file = bytes.data();
    const std::uint32_t file_size = load_be32(file);
    const std::uint32_t data_size = load_be32(file + 4);
    const std::uint32_t relocation_count = load_be32(file + 8);
    const std::uint32_t root_count = load_be32(file + 12);
    const std::uint32_t reference_count = load_be32(file + 16);
    if (file_size != length) return fail(SizeMismatch{length, file_size});

    // 64-bit: four u32 terms cannot overflow, and a crafted count cannot wrap past the length.
    const std::uint64_t relocations_at = kHeaderSize + data_size;
    const std::uint64_t roots_at = relocations_at + 4 * std::uint64_t{relocation_count};
    const std::uint64_t references_at = roots_at + 8 * std::uint64_t{root_count};
    const std::uint64_t strings_at = references_at + 8 * std::uint64_t{reference_count};
    if (length < strings_at) return fail(Truncated{static_cast<std::size_t>(strings_at), length});

    const std::uint8_t* data = file + kHeaderSize;
    const std::span<const std::uint8_t> strings = bytes.subspan(strings_at);

    Archive archive;
    std::memcpy(archive.header_word5.data(), file + 0x14, 4);
    std::memcpy(archive.header_tail.data(), file + 0x18, 8);

    BoundarySet boundaries(data_size);
    boundaries.add(0);
    bool target_at_end = false;

    std::vector<std::uint32_t> relocation_fields(relocation_count);
    for (std::uint32_t i = 0; i < relocation_count; ++i) {
        const std::uint32_t field = load_be32(file + relocations_at + 4 * std::uint64_t{i});
        if (std::uint64_t{field} + 4 > data_size) return fail(PointerOutOfRange{field, 0});
        const std::uint32_t target = load_be32(data + field);
        if (target > data_size) return fail(PointerOutOfRange{field, target});
        boundaries.add(target);
        target_at_end = target_at_end || target == data_size;
        relocation_fields[i] = field;
    }

    NameReader names(strings, std::uint64_t{root_count} + reference_count);
    std::vector<NamedEntry> roots;
    roots.reserve(root_count);
    for (std::uint32_t i = 0; i < root_count; ++i) {
        NamedEntry root = TRY(names.entry(file + roots_at + 8 * std::uint64_t{i}));
        if (root.offset > data_size) return fail(RootOutOfRange{std::move(root.name), root.offset});
        boundaries.add(root.offset);
        target_at_end = target_at_end || root.offset == data_size;
        roots.push_back(std::move(root));
    }

    // One chain may hold D/4 + 1 locations; all chains together are held to the same total, which
    // no writable file exceeds (every location is a distinct 4-byte field), so that a table of
    // references sharing one long chain cannot multiply the walk.
    const std::uint64_t chain_limit = data_size / 4 + 1;
    std::uint64_t locations_walked = 0;
    std::vector<ReferenceEntry> references;
    references.reserve(reference_count);
    for (std::uint32_t i = 0; i < reference_count; ++i) {
        ReferenceEntry reference{TRY(names.entry(file + references_at + 8 * std::uint64_t{i})), {}};
        std::uint32_t location = reference.entry.offset;
        while (true) {
            if (std::uint64_t{location} + 4 > data_size || reference.chain.size() >= chain_limit ||
                locations_walked >= chain_limit)
                return fail(MalformedChain{std::move(reference.entry.name), location});
            reference.chain.push_back(location);
            ++locations_walked;
            location = load_be32(data + location);
            if (location == kChainEnd) break;
        }
        references.push_back(std::move(reference));
    }

    // Struct starts: every boundary below D, and D itself only when something points there.
    std::vector<std::uint32_t> struct_starts = boundaries.below(data_size);
    if (target_at_end) struct_starts.push_back(data_size);
    const StructMap map(std::move(struct_starts), data_size);

    const auto& starts = map.starts();
    archive.bytes.assign(data, data + data_size);
    archive.structs.resize(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        ArchiveStruct& s = archive.structs[i];
        s.bytes_at = starts[i];
        s.size = static_cast<std::uint32_t>(map.end_of(i) - starts[i]);
        s.align = starts[i] % 32;
        s.offset = starts[i];
    }

    // Each struct's pointer list is allocated once, at its final size: a first pass counts.
    std::vector<std::uint32_t> pointer_counts(starts.size(), 0);
    for (const std::uint32_t field : relocation_fields) {
        const auto place = map.locate(field);
        if (!place) return std::unexpected(place.error());
        ++pointer_counts[place->index];
    }
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (pointer_counts[i] != 0) archive.structs[i].pointers.reserve(pointer_counts[i]);
    std::uint8_t* const own = archive.bytes.data();
    for (const std::uint32_t field : relocation_fields) {
        const FieldPlace place = *map.locate(field);
        std::memset(own + field, 0, 4);
        archive.structs[place.index].pointers.push_back(StructPointer{map.index_of_start(load_be32(data + field)), place.rel});
    }

    archive.roots.reserve(roots.size());
    archive.root_name_offsets.reserve(roots.size());
    for (auto& root : roots) {
        archive.roots.push_back(RootSymbol{std::move(root.name), map.index_of_start(root.offset)});
        archive.root_name_offsets.push_back(root.name_offset);
    }

    archive.references.reserve(references.size());
    archive.reference_name_offsets.reserve(references.size());
    for (auto& reference : references) {
        ExternalReference out{std::move(reference.entry.name), {}};
        out.locations.reserve(reference.chain.size());
        for (const std::uint32_t location : reference.chain) {
            const auto place = map.locate(location);
            if (!place) return std::unexpected(place.error());
            std::memset(own + location, 0, 4);
            out.locations.push_back(ReferenceLocation{place->index, place->rel});
        }
        archive.references.push_back(std::move(out));
        archive.reference_name_offsets.push_back(reference.entry.name_offset);
    }

    archive.strings.emplace(strings.begin(), strings.end());
    return archive;
}

namespace {

// Whether the kept string table still names every root and reference at its kept offset.
bool kept_strings_fit(const Archive& archive) {
    if (!archive.strings || archive.roots.size() != archive.root_name_offsets.size() ||
        archive.references.size() != archive.reference_name_offsets.size())
        return false;
    const std::span<const std::uint8_t> table(*archive.strings);
    const auto same = [&](const std::string& name, std::uint32_t offset) {
        const auto read = read_archive_name(table, offset);
        return read && *read == name;
    };
    for (std::size_t i = 0; i < archive.roots.size(); ++i)
        if (!same(archive.roots[i].name, archive.root_name_offsets[i])) return false;
    for (std::size_t i = 0; i < archive.references.size(); ++i)
        if (!same(archive.references[i].name, archive.reference_name_offsets[i])) return false;
    return true;
}

// A broken invariant is a fault of the code that edited the archive, never of a file.
void check_field(const Archive& archive, std::uint64_t index, std::uint32_t field) {
    if (index >= archive.structs.size() || std::uint64_t{field} + 4 > archive.structs[index].size)
        common::fatal("archive edited into an inconsistent state: a field outside its struct");
}

// Where a copy of `bytes` will start once appended to `arena`, reading them from their new place
// should appending move a buffer they lie in.
std::uint64_t append_bytes(std::vector<std::uint8_t>& arena, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        common::fatal("archive edited into an inconsistent state: a struct past 4 GiB");
    const std::uint64_t at = arena.size();
    if (bytes.empty()) return at;
    const std::uint8_t* begin = arena.data();
    const bool inside = !arena.empty() && std::less_equal<>()(begin, bytes.data()) &&
                        std::less<>()(bytes.data(), begin + arena.size());
    if (!inside) {
        arena.insert(arena.end(), bytes.begin(), bytes.end());
        return at;
    }
    const auto from = static_cast<std::size_t>(bytes.data() - begin);
    arena.resize(arena.size() + bytes.size());
    std::memmove(arena.data() + at, arena.data() + from, bytes.size());
    return at;
}

}  // namespace

std::span<const std::uint8_t> Archive::struct_bytes(std::uint64_t index) const {
    const ArchiveStruct& s = structs.at(index);
    if (s.bytes_at > bytes.size() || s.size > bytes.size() - s.bytes_at)
        common::fatal("archive edited into an inconsistent state: struct bytes outside the archive's");
    return std::span<const std::uint8_t>(bytes).subspan(s.bytes_at, s.size);
}

std::uint64_t Archive::add_struct(std::span<const std::uint8_t> struct_bytes, std::vector<StructPointer> pointers,
                                  std::uint32_t align, std::uint32_t offset) {
    const std::uint64_t at = append_bytes(bytes, struct_bytes);
    structs.push_back(ArchiveStruct{at, static_cast<std::uint32_t>(struct_bytes.size()), std::move(pointers), align, offset});
    return structs.size() - 1;
}

void Archive::set_struct_bytes(std::uint64_t index, std::span<const std::uint8_t> struct_bytes) {
    ArchiveStruct& s = structs.at(index);
    s.bytes_at = append_bytes(bytes, struct_bytes);
    s.size = static_cast<std::uint32_t>(struct_bytes.size());
}

ArchiveResult<std::vector<std::uint8_t>> Archive::write(std::uint64_t size_limit) const {
    const std::uint64_t limit = std::min(size_limit, kMaxFileSize);

    std::vector<std::uint64_t> placed(structs.size());
    std::uint64_t data_end = 0;
    std::uint64_t pointer_count = 0;
    for (std::size_t i = 0; i < structs.size(); ++i) {
        placed[i] = placement_after(data_end, structs[i].align);
        data_end = placed[i] + struct_bytes(i).size();
        pointer_count += structs[i].pointers.size();
        if (data_end > limit) return fail(TooLarge{data_end});
    }

    for (const auto& reference : references)
        if (reference.locations.empty()) return fail(NoLocations{reference.name});

    const bool reuse_strings = kept_strings_fit(*this);
    std::vector<std::uint8_t> new_strings;
    std::vector<std::uint32_t> new_root_offsets;
    std::vector<std::uint32_t> new_reference_offsets;
    if (!reuse_strings) {
        std::uint64_t table_size = 0;
        for (const auto& r : roots) table_size += r.name.size() + 1;
        for (const auto& r : references) table_size += r.name.size() + 1;
        if (table_size > limit) return fail(TooLarge{table_size});
        new_strings.reserve(table_size);
        const auto append = [&](const std::string& name) {
            const auto at = static_cast<std::uint32_t>(new_strings.size());
            new_strings.insert(new_strings.end(), name.begin(), name.end());
            new_strings.push_back(0);
            return at;
        };
        for (const auto& r : roots) new_root_offsets.push_back(append(r.name));
        for (const auto& r : references) new_reference_offsets.push_back(append(r.name));
    }
    const std::vector<std::uint8_t>& table = reuse_strings ? *strings : new_strings;
    const std::vector<std::uint32_t>& root_offsets = reuse_strings ? root_name_offsets : new_root_offsets;
    const std::vector<std::uint32_t>& reference_offsets = reuse_strings ? reference_name_offsets : new_reference_offsets;

    const std::uint64_t file_size = kHeaderSize + data_end + 4 * pointer_count + 8 * std::uint64_t{roots.size()} +
                                    8 * std::uint64_t{references.size()} + table.size();
    if (file_size > limit) return fail(TooLarge{file_size});

    std::vector<std::uint8_t> out(file_size);  // zero-filled: padding stays zero
    std::uint8_t* header = out.data();
    std::uint8_t* data = header + kHeaderSize;
    store_be32(header, static_cast<std::uint32_t>(file_size));
    store_be32(header + 4, static_cast<std::uint32_t>(data_end));
    store_be32(header + 8, static_cast<std::uint32_t>(pointer_count));
    store_be32(header + 12, static_cast<std::uint32_t>(roots.size()));
    store_be32(header + 16, static_cast<std::uint32_t>(references.size()));
    std::memcpy(header + 0x14, header_word5.data(), 4);
    std::memcpy(header + 0x18, header_tail.data(), 8);

    std::vector<std::uint32_t> relocations;
    relocations.reserve(pointer_count);
    // Structs that follow each other in `bytes` and in the output, as a parsed archive's all do, go
    // out in one copy.
    std::uint64_t run_from = 0;  // in `bytes`
    std::uint64_t run_to = 0;
    std::uint64_t run_placed = 0;
    const auto flush = [&] {
        if (run_to > run_from) std::memcpy(data + run_placed, bytes.data() + run_from, run_to - run_from);
    };
    for (std::size_t i = 0; i < structs.size(); ++i) {
        const ArchiveStruct& s = structs[i];
        if (s.bytes_at != run_to || placed[i] != run_placed + (run_to - run_from)) {
            flush();
            run_from = run_to = s.bytes_at;
            run_placed = placed[i];
        }
        run_to += s.size;
    }
    flush();
    // Pointer fields after every copy: the copies carry zeros there.
    for (std::size_t i = 0; i < structs.size(); ++i) {
        for (const StructPointer& p : structs[i].pointers) {
            check_field(*this, i, p.field);
            if (p.target >= structs.size()) common::fatal("archive edited into an inconsistent state: a bad target");
            const auto at = static_cast<std::uint32_t>(placed[i] + p.field);
            store_be32(data + at, static_cast<std::uint32_t>(placed[p.target]));
            relocations.push_back(at);
        }
    }
    if (!std::is_sorted(relocations.begin(), relocations.end())) std::sort(relocations.begin(), relocations.end());

    for (const auto& reference : references) {
        const auto& locations = reference.locations;
        for (std::size_t k = 0; k < locations.size(); ++k) {
            check_field(*this, locations[k].struct_index, locations[k].field);
            const std::uint64_t at = placed[locations[k].struct_index] + locations[k].field;
            const std::uint32_t next =
                k + 1 < locations.size()
                    ? static_cast<std::uint32_t>(placed[locations[k + 1].struct_index] + locations[k + 1].field)
                    : kChainEnd;
            store_be32(data + at, next);
        }
    }

    std::uint8_t* cursor = data + data_end;
    for (const std::uint32_t at : relocations) {
        store_be32(cursor, at);
        cursor += 4;
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (roots[i].target >= structs.size()) common::fatal("archive edited into an inconsistent state: a bad root");
        store_be32(cursor, static_cast<std::uint32_t>(placed[roots[i].target]));
        store_be32(cursor + 4, root_offsets[i]);
        cursor += 8;
    }
    for (std::size_t i = 0; i < references.size(); ++i) {
        const auto& first = references[i].locations.front();
        store_be32(cursor, static_cast<std::uint32_t>(placed[first.struct_index] + first.field));
        store_be32(cursor + 4, reference_offsets[i]);
        cursor += 8;
    }
    if (!table.empty()) std::memcpy(cursor, table.data(), table.size());
    return out;
}

}  // namespace hsd
