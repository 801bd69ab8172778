#include "hsd/archive.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/fatal.h"
#include "common/huge_pages.h"
#include "common/text.h"
#include "hsd/kept_buffers.h"
#include "hsd/parts.h"

namespace hsd {
namespace {

using namespace archive_error;

constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;
// How many relocation table entries ahead of the one handled a pass starts fetching what the later
// one will read: enough misses in flight to hide the memory's latency.
constexpr std::uint64_t kAhead = 64;
// Below this size the data section and the tables a parse builds over it stay in the caches, and
// fetching ahead only costs.
constexpr std::uint32_t kFetchAheadFrom = 16 << 20;
// From this size a parse or write cuts its passes into parts that run side by side.
constexpr std::size_t kPartsFrom = 16 << 20;
constexpr std::size_t kShortList = 16;

// Scratch tables up to this size are taken from and given back to the process's kept arrays; larger
// ones are fresh zeroed memory from the OS, on huge pages, whose faults cost less than clearing.
constexpr std::size_t kKeptScratchUpTo = std::size_t{8} << 20;

// A zero-filled table of `count` T for one parse.
template <class T, int Kind = 0>
class ScratchTable {
public:
    explicit ScratchTable(std::size_t count) {
        if (count <= kKeptScratchUpTo / sizeof(T)) {
            kept_ = kept::take<T, Kind>(count);
            kept_.assign(count, T{});
            data_ = kept_.data();
        } else {
            fresh_.emplace(count * sizeof(T));
            data_ = static_cast<T*>(fresh_->data());
        }
    }
    ScratchTable(const ScratchTable&) = delete;
    ScratchTable& operator=(const ScratchTable&) = delete;
    ~ScratchTable() { kept::keep<T, Kind>(std::move(kept_)); }

    [[nodiscard]] T* data() const { return data_; }

private:
    LargeVector<T> kept_;
    std::optional<common::ZeroedBuffer> fresh_;
    T* data_ = nullptr;
};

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

// Sorts a list of at most kShortList entries, stably: each entry goes to its rank, the count of
// entries that come before it, found by comparisons without branches. The lists of a file whose
// relocation table is out of data order are short and in random order, which insertion would
// mispredict at nearly every step.
template <class T, class Less>
void sort_short(T* items, std::size_t count, Less less) {
    T sorted[kShortList];
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t rank = 0;
        for (std::size_t j = 0; j < count; ++j)
            rank += static_cast<std::size_t>(less(items[j], items[k]) | ((j < k) & !less(items[k], items[j])));
        sorted[rank] = items[k];
    }
    std::copy_n(sorted, count, items);
}

// The set of struct starts, one bit per data offset 0..D: marking is constant time, the ascending
// list comes out of one pass over the bits, and with the count of starts before each block of bits
// kept beside them, the struct holding any offset is found in constant time (the starts up to it,
// less one) however the tables are ordered. A block is its count and 192 bits, 32 bytes: a lookup
// reads one cache line. D is at most the file's length, so the set takes a sixth of it.
class StructStarts {
public:
    explicit StructStarts(std::uint32_t data_size)
        : blocks_count_(std::uint64_t{data_size} / kBitsPerBlock + 1),
          storage_(blocks_count_ * sizeof(Block) + alignof(Block)),
          blocks_(std::launder(reinterpret_cast<Block*>(
              (reinterpret_cast<std::uintptr_t>(storage_.data()) + alignof(Block) - 1) & ~(alignof(Block) - 1)))) {}
    void add(std::uint32_t offset) { word_of(offset) |= bit_of(offset); }
    // The same where other threads mark at once. A start most structs point at is marked once:
    // its word is written only while the bit is clear, so the parts do not pull its cache line
    // back and forth.
    void add_shared(std::uint32_t offset) {
        std::atomic_ref<std::uint64_t> word(word_of(offset));
        const std::uint64_t bit = bit_of(offset);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    }
    // Starts fetching the block of `offset` (at most D) ahead of a lookup or mark.
    void prefetch(std::uint32_t offset) const { __builtin_prefetch(&blocks_[offset / kBitsPerBlock]); }

    // Done adding, the set is sealed in stretches of blocks, side by side: first each stretch's
    // starts are counted, then each is sealed with the count of starts before it.
    [[nodiscard]] std::size_t blocks() const { return blocks_count_; }
    [[nodiscard]] std::uint64_t count_in(std::size_t first, std::size_t last) const {
        std::uint64_t count = 0;
        for (std::size_t b = first; b < last; ++b)
            for (const std::uint64_t word : blocks_[b].bits) count += count_ones(word);
        return count;
    }
    // Counts the starts before each block of [first, last) and each word, and calls
    // `visit(offset)` for every start there, ascending.
    template <class Visit>
    void seal(std::size_t first, std::size_t last, std::uint64_t before, Visit visit) {
        for (std::size_t b = first; b < last; ++b) {
            Block& block = blocks_[b];
            block.before = static_cast<std::uint32_t>(before);
            const std::uint32_t in_first = count_ones(block.bits[0]);
            block.within[1] = static_cast<std::uint8_t>(in_first);
            block.within[2] = static_cast<std::uint8_t>(in_first + count_ones(block.bits[1]));
            before += block.within[2] + count_ones(block.bits[2]);
            for (std::size_t w = 0; w < 3; ++w)
                for (std::uint64_t word = block.bits[w]; word != 0; word &= word - 1)
                    visit(static_cast<std::uint32_t>(b * kBitsPerBlock + w * 64 +
                                                     static_cast<std::size_t>(__builtin_ctzll(word))));
        }
    }
    // The index of the struct with the greatest start <= `offset` (0 is always a start).
    [[nodiscard]] std::uint64_t index_at(std::uint32_t offset) const {
        const Block& block = blocks_[offset / kBitsPerBlock];
        const std::uint32_t bit = offset % kBitsPerBlock;
        const std::uint32_t w = bit / 64;
        const std::uint64_t upto = block.bits[w] & (~std::uint64_t{0} >> (63 - bit % 64));
        return std::uint64_t{block.before} + block.within[w] + count_ones(upto) - 1;
    }

private:
    static constexpr std::uint32_t kBitsPerBlock = 192;
    // The starts before the block (fewer than 2^32: at most one per data offset), and before each
    // of its words inside it.
    struct alignas(32) Block {
        std::uint32_t before;
        std::uint8_t within[4];
        std::uint64_t bits[3];
    };
    // Where the processor has no population count instruction, the compiler's builtin is a call
    // into its support library; this is the same count inline.
    static std::uint32_t count_ones(std::uint64_t x) {
#if defined(__POPCNT__)
        return static_cast<std::uint32_t>(__builtin_popcountll(x));
#else
        x -= (x >> 1) & 0x5555555555555555;
        x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
        return static_cast<std::uint32_t>((x * 0x0101010101010101) >> 56);
#endif
    }
    static_assert(sizeof(Block) == 32);
    std::uint64_t& word_of(std::uint32_t offset) { return blocks_[offset / kBitsPerBlock].bits[offset % kBitsPerBlock / 64]; }
    static std::uint64_t bit_of(std::uint32_t offset) { return std::uint64_t{1} << (offset % 64); }
    std::size_t blocks_count_;
    // Bytes, zeroed, of the kind of an archive's bytes and a written file: dead once the parse is
    // done, the table takes no storage of its own from one call to the next, but that of the file
    // the call will write, which lies idle until then.
    ScratchTable<std::uint8_t> storage_;
    Block* blocks_;
};

// A relocation table out of data order, sorted by field: each entry is the field in the high half
// and its place in the table in the low half. A radix sort over the field's bits is linear and,
// being stable, keeps equal fields in table order. In parts: each part counts the digits of its
// stretch, and a digit's entries go out part after part, so the order is that of one pass.
class SortedRelocations {
public:
    SortedRelocations(const std::uint8_t* table, std::uint32_t count, std::uint32_t largest_field, std::size_t parts)
        : first_(count), second_(count) {
        auto* from = first_.data();
        auto* to = second_.data();
        const bool spread = parts > 1;
        run_parts(parts, spread, [&](std::size_t part) {
            const auto [begin, end] = part_range(count, parts, part);
            for (std::size_t i = begin; i < end; ++i) from[i] = std::uint64_t{load_be32(table + 4 * i)} << 32 | i;
        });
        const int width = largest_field == 0 ? 0 : 32 - __builtin_clz(largest_field);
        constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
        std::vector<std::uint64_t> next(parts * kDigits);  // part p's counters at p * kDigits
        for (int shift = 32; shift < 32 + width; shift += kDigitBits) {
            const std::uint64_t mask = kDigits - 1;
            run_parts(parts, spread, [&](std::size_t part) {
                const auto [begin, end] = part_range(count, parts, part);
                std::uint64_t* const counts = next.data() + part * kDigits;
                std::fill_n(counts, kDigits, 0);
                for (std::size_t k = begin; k < end; ++k) ++counts[(from[k] >> shift) & mask];
            });
            std::uint64_t at = 0;
            for (std::size_t digit = 0; digit < kDigits; ++digit)
                for (std::size_t part = 0; part < parts; ++part) at += std::exchange(next[part * kDigits + digit], at);
            run_parts(parts, spread, [&](std::size_t part) {
                const auto [begin, end] = part_range(count, parts, part);
                std::uint64_t* const counts = next.data() + part * kDigits;
                for (std::size_t k = begin; k < end; ++k) to[counts[(from[k] >> shift) & mask]++] = from[k];
            });
            std::swap(from, to);
        }
        entries_ = from;
    }
    [[nodiscard]] std::uint32_t field(std::uint64_t k) const { return static_cast<std::uint32_t>(entries_[k] >> 32); }
    [[nodiscard]] std::uint32_t place(std::uint64_t k) const { return static_cast<std::uint32_t>(entries_[k]); }
    // Puts entries [begin, end) in table order.
    void restore_table_order(std::uint64_t begin, std::uint64_t end) {
        const auto by_place = [](std::uint64_t a, std::uint64_t b) {
            return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
        };
        if (end - begin <= kShortList)
            sort_short(entries_ + begin, end - begin, by_place);
        else if (!std::is_sorted(entries_ + begin, entries_ + end, by_place))
            std::sort(entries_ + begin, entries_ + end, by_place);
    }

private:
    static constexpr int kDigitBits = 11;  // 2048 counters: the scattered writes stay in the caches
    ScratchTable<std::uint64_t, kept::kFirstSortBuffer> first_;
    ScratchTable<std::uint64_t, kept::kSecondSortBuffer> second_;
    std::uint64_t* entries_ = nullptr;
};

// Locates the field at data offset `o` (o < D) among the structs: Straddle when its 4 bytes run
// past the struct's end.
ArchiveResult<FieldPlace> locate(const StructStarts& starts, const LargeVector<ArchiveStruct>& structs,
                                 std::uint32_t o) {
    const std::uint64_t index = starts.index_at(o);
    const ArchiveStruct& s = structs[index];
    const std::uint32_t rel = o - s.offset;
    if (std::uint64_t{rel} + 4 > s.size) return fail(Straddle{o});
    return FieldPlace{index, rel};
}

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

namespace {

// The relocation table, read in place. The passes hold it in a local, which no store of theirs can
// change.
struct RelocationTable {
    const std::uint8_t* entries = nullptr;
    [[nodiscard]] std::uint32_t operator()(std::uint64_t i) const { return load_be32(entries + 4 * i); }
};

// One parse, over `bytes`, or over a whole file handed over as `handed` (`bytes` then spans it),
// whose storage becomes the archive's bytes. Its passes run in the order of `run`, each reading
// what the header and the passes before it found.
class FileParse {
public:
    FileParse(std::span<const std::uint8_t> bytes, LargeVector<std::uint8_t>* handed, std::size_t parts)
        : in_place_(handed != nullptr), bytes_(bytes), parts_(parts), spread_(parts > 1) {
        // A file handed over is the archive's from the start, so that it is kept with the
        // archive's other arrays however the parse ends.
        if (in_place_) {
            archive_.bytes = std::move(*handed);
            bytes_ = archive_.bytes;
        }
    }

    ArchiveResult<Archive> run() {
        TRY_VOID(read_header());
        TRY_VOID(mark_pointer_targets());
        NameReader names(strings_, std::uint64_t{root_count_} + reference_count_);
        TRY_VOID(read_roots(names));
        TRY_VOID(walk_reference_chains(names));
        cut_into_structs();
        TRY_VOID(fill_pointer_lists());
        name_roots();
        TRY_VOID(place_reference_locations());
        archive_.strings.emplace(strings_.begin(), strings_.end());
        if (in_place_) settle_handed_file();
        return std::move(archive_);
    }

private:
    // The header's sizes and where each table lies, checked against the file's length.
    ArchiveResult<void> read_header() {
        const std::size_t length = bytes_.size();
        if (length < kHeaderSize) return fail(Truncated{kHeaderSize, length});
        file_ = bytes_.data();
        const std::uint32_t file_size = load_be32(file_);
        data_size_ = load_be32(file_ + 4);
        relocation_count_ = load_be32(file_ + 8);
        root_count_ = load_be32(file_ + 12);
        reference_count_ = load_be32(file_ + 16);
        if (file_size != length) return fail(SizeMismatch{length, file_size});

        // 64-bit: four u32 terms cannot overflow, and a crafted count cannot wrap past the length.
        const std::uint64_t relocations_at = kHeaderSize + data_size_;
        roots_at_ = relocations_at + 4 * std::uint64_t{relocation_count_};
        references_at_ = roots_at_ + 8 * std::uint64_t{root_count_};
        const std::uint64_t strings_at = references_at_ + 8 * std::uint64_t{reference_count_};
        if (length < strings_at) return fail(Truncated{static_cast<std::size_t>(strings_at), length});

        data_ = file_ + kHeaderSize;
        relocations_ = RelocationTable{file_ + relocations_at};
        strings_ = bytes_.subspan(strings_at);
        // Entries below this are fetched ahead: none in a small file.
        fetched_ = data_size_ >= kFetchAheadFrom ? relocation_count_ : 0;

        std::memcpy(archive_.header_word5.data(), file_ + 0x14, 4);
        std::memcpy(archive_.header_tail.data(), file_ + 0x18, 8);
        return {};
    }

    // Struct starts: 0, every pointer target; D itself only when something points there (that
    // struct is then empty). Roots add theirs in read_roots. The relocation table is read in
    // place, twice more below.
    ArchiveResult<void> mark_pointer_targets() {
        // The archive's bytes are taken first: the kept array nearest their size is theirs, and
        // the table of starts makes do with a larger one (the last call's written file, mostly). A
        // file handed over holds them already.
        if (!in_place_) archive_.bytes = kept::take<std::uint8_t>(data_size_);
        starts_.emplace(data_size_);
        starts_->add(0);
        check_relocation_order();
        if (!in_order_ && std::uint64_t{largest_field_} + 4 <= data_size_) return mark_targets_by_field();
        return mark_targets_in_table_order();
    }

    // Whether the relocation table lists its fields in data order, and its largest field. A table
    // out of data order would make every field and target a cache miss in every pass: it is sorted
    // by field first, when all its fields lie in the data section (else the pass in table order
    // finds the first that does not).
    void check_relocation_order() {
        const RelocationTable relocation = relocations_;
        struct Order {
            bool any = false;
            bool ascending = true;
            std::uint32_t first = 0;
            std::uint32_t largest = 0;
        };
        std::vector<Order> orders(parts_);
        run_parts(parts_, spread_, [&](std::size_t part) {
            const auto [begin, end] = part_range(relocation_count_, parts_, part);
            Order order;
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t field = relocation(i);
                if (!order.any) order.first = field;
                order.any = true;
                order.ascending = order.ascending && field >= order.largest;
                order.largest = std::max(order.largest, field);
            }
            orders[part] = order;
        });
        in_order_ = true;
        largest_field_ = 0;
        for (const Order& order : orders) {
            if (!order.any) continue;
            in_order_ = in_order_ && order.ascending && order.first >= largest_field_;
            largest_field_ = std::max(largest_field_, order.largest);
        }
    }

    // Sorts the table by field, then marks the targets in that order. Entries further on are
    // fetched while one is handled (targets not yet checked are only clamped).
    ArchiveResult<void> mark_targets_by_field() {
        const std::uint8_t* const data = data_;
        const std::uint32_t data_size = data_size_;
        const std::uint64_t fetched = fetched_;
        const bool spread = spread_;
        StructStarts& starts = *starts_;
        SortedRelocations& sorted = sorted_.emplace(relocations_.entries, relocation_count_, largest_field_, parts_);
        // Only a target can be out of range now; the first in table order is the one reported.
        std::vector<std::optional<std::uint64_t>> bad(parts_);  // each part's first, by place
        run_parts(parts_, spread, [&](std::size_t part) {
            const auto [begin, end] = part_range(relocation_count_, parts_, part);
            for (std::size_t k = begin; k < end; ++k) {
                if (k + kAhead < fetched) starts.prefetch(std::min(load_be32(data + sorted.field(k + kAhead)), data_size));
                const std::uint32_t target = load_be32(data + sorted.field(k));
                if (target > data_size) {
                    if (!bad[part] || sorted.place(k) < sorted.place(*bad[part])) bad[part] = k;
                    continue;
                }
                if (spread)
                    starts.add_shared(target);
                else
                    starts.add(target);
            }
        });
        std::optional<std::uint64_t> first_bad;
        for (const auto& k : bad)
            if (k && (!first_bad || sorted.place(*k) < sorted.place(*first_bad))) first_bad = k;
        if (first_bad) return fail(PointerOutOfRange{sorted.field(*first_bad), load_be32(data + sorted.field(*first_bad))});
        return {};
    }

    // Checks each field and marks its target in table order, fetching the entries further on.
    ArchiveResult<void> mark_targets_in_table_order() {
        const RelocationTable relocation = relocations_;
        const std::uint8_t* const data = data_;
        const std::uint32_t data_size = data_size_;
        const std::uint64_t fetched = fetched_;
        const bool spread = spread_;
        StructStarts& starts = *starts_;
        // Each part stops at its first bad entry: the lowest part's is the first of the table.
        std::vector<std::optional<PointerOutOfRange>> bad(parts_);
        run_parts(parts_, spread, [&](std::size_t part) {
            const auto [begin, end] = part_range(relocation_count_, parts_, part);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + 2 * kAhead < fetched) __builtin_prefetch(data + std::min(relocation(i + 2 * kAhead), data_size));
                if (i + kAhead < fetched) {
                    const std::uint32_t ahead = relocation(i + kAhead);
                    if (std::uint64_t{ahead} + 4 <= data_size) starts.prefetch(std::min(load_be32(data + ahead), data_size));
                }
                const std::uint32_t field = relocation(i);
                if (std::uint64_t{field} + 4 > data_size) {
                    bad[part] = PointerOutOfRange{field, 0};
                    return;
                }
                const std::uint32_t target = load_be32(data + field);
                if (target > data_size) {
                    bad[part] = PointerOutOfRange{field, target};
                    return;
                }
                if (spread)
                    starts.add_shared(target);
                else
                    starts.add(target);
            }
        });
        for (const auto& first_bad : bad)
            if (first_bad) return fail(*first_bad);
        return {};
    }

    // The root table, in order: each root's name, then its offset, which starts a struct.
    ArchiveResult<void> read_roots(NameReader& names) {
        roots_.reserve(root_count_);
        for (std::uint32_t i = 0; i < root_count_; ++i) {
            NamedEntry root = TRY(names.entry(file_ + roots_at_ + 8 * std::uint64_t{i}));
            if (root.offset > data_size_) return fail(RootOutOfRange{std::move(root.name), root.offset});
            starts_->add(root.offset);
            roots_.push_back(std::move(root));
        }
        return {};
    }

    // The reference table, in order: each reference's name and the locations of its chain.
    ArchiveResult<void> walk_reference_chains(NameReader& names) {
        // One chain may hold D/4 + 1 locations; all chains together are held to the same total,
        // which no writable file exceeds (every location is a distinct 4-byte field), so that a
        // table of references sharing one long chain cannot multiply the walk.
        const std::uint64_t chain_limit = data_size_ / 4 + 1;
        std::uint64_t locations_walked = 0;
        references_.reserve(reference_count_);
        for (std::uint32_t i = 0; i < reference_count_; ++i) {
            ReferenceEntry reference{TRY(names.entry(file_ + references_at_ + 8 * std::uint64_t{i})), {}};
            std::uint32_t location = reference.entry.offset;
            while (true) {
                if (std::uint64_t{location} + 4 > data_size_ || reference.chain.size() >= chain_limit ||
                    locations_walked >= chain_limit)
                    return fail(MalformedChain{std::move(reference.entry.name), location});
                reference.chain.push_back(location);
                ++locations_walked;
                location = load_be32(data_ + location);
                if (location == kChainEnd) break;
            }
            references_.push_back(std::move(reference));
        }
        return {};
    }

    // The structs, their bytes and the pointer array are sized at once (the three fills side by
    // side on a large file), then the structs are filled in parts from the sealed starts, each
    // part knowing from the counts how many come before its stretch.
    void cut_into_structs() {
        const std::size_t parts = parts_;
        const bool spread = spread_;
        const std::uint32_t data_size = data_size_;
        StructStarts& starts = *starts_;
        std::vector<std::uint64_t>& before = structs_before_;
        before.assign(parts + 1, 0);
        run_parts(parts, spread, [&](std::size_t part) {
            const auto [first, last] = part_range(starts.blocks(), parts, part);
            before[part + 1] = starts.count_in(first, last);
        });
        for (std::size_t part = 0; part < parts; ++part) before[part + 1] += before[part];
        const std::uint64_t struct_count = before[parts];
        // Arrays this thread kept from an earlier archive are reused (taken here, on the calling
        // thread); new ones are sized on huge pages.
        archive_.structs = kept::take<ArchiveStruct>(struct_count);
        archive_.pointers = kept::take<StructPointer>(relocation_count_);
        run_parts(3, spread, [&](std::size_t fill) {
            if (fill == 0) {
                if (archive_.structs.capacity() < struct_count) common::reserve_on_huge_pages(archive_.structs, struct_count);
                archive_.structs.resize(struct_count);
            } else if (fill == 1) {
                if (in_place_) return;
                if (archive_.bytes.capacity() < data_size) common::reserve_on_huge_pages(archive_.bytes, data_size);
                append_copy(archive_.bytes, std::span(data_, data_size));
            } else {
                if (archive_.pointers.capacity() < relocation_count_)
                    common::reserve_on_huge_pages(archive_.pointers, relocation_count_);
                archive_.pointers.resize(relocation_count_);
            }
        });
        ArchiveStruct* const structs = archive_.structs.data();
        run_parts(parts, spread, [&](std::size_t part) {
            const auto [first, last] = part_range(starts.blocks(), parts, part);
            std::uint64_t index = before[part];
            starts.seal(first, last, index, [&](std::uint32_t start) {
                // A struct's size is known at the next start; the last of each part's is set below.
                if (index != before[part]) structs[index - 1].size = start - structs[index - 1].offset;
                ArchiveStruct& s = structs[index++];
                s.bytes_at = start;
                s.align = start % 32;
                s.offset = start;
            });
        });
        for (std::size_t part = 0; part < parts; ++part) {
            if (before[part + 1] == before[part]) continue;
            const std::uint64_t last = before[part + 1] - 1;
            const std::uint64_t next = before[part + 1];  // in a later part, when there is one
            structs[last].size = (next < struct_count ? structs[next].offset : data_size) - structs[last].offset;
        }
    }

    // Each struct's pointers go to one stretch of the archive's array, in table order: fields
    // ascending, or sorted by field, each struct's entries follow each other, so its stretch of
    // the array is theirs. The parts are cut where the struct changes, so that no two fill one
    // struct; each part notes its first Straddle, and the lowest part's is the first of the table.
    ArchiveResult<void> fill_pointer_lists() {
        const RelocationTable relocation = relocations_;
        const StructStarts& starts = *starts_;
        const auto field_at = [&](std::uint64_t k) { return in_order_ ? relocation(k) : sorted_->field(k); };
        std::vector<std::uint64_t> cut(parts_ + 1, relocation_count_);
        cut[0] = 0;
        for (std::size_t part = 1; part < parts_; ++part) {
            std::uint64_t at = std::max<std::uint64_t>(cut[part - 1], part_range(relocation_count_, parts_, part).first);
            while (at > 0 && at < relocation_count_ && starts.index_at(field_at(at)) == starts.index_at(field_at(at - 1))) ++at;
            cut[part] = at;
        }
        return in_order_ ? fill_pointers_in_table_order(cut) : fill_pointers_by_field(cut);
    }

    // Pointer fields are cleared in the archive's bytes as they are read; in a file handed over
    // those are the bytes still read (a field may be listed twice), so there they are cleared at
    // the end (settle_handed_file).
    [[nodiscard]] std::uint8_t* bytes_to_clear() { return in_place_ ? nullptr : archive_.bytes.data(); }

    // One pass fills everything, walking the structs alongside the fields (every field lies below
    // D, so some struct holds it). Only the targets lie anywhere.
    ArchiveResult<void> fill_pointers_in_table_order(const std::vector<std::uint64_t>& cut) {
        const RelocationTable relocation = relocations_;
        const std::uint8_t* const data = data_;
        const std::uint64_t fetched = fetched_;
        const StructStarts& starts = *starts_;
        std::uint8_t* const own = bytes_to_clear();
        ArchiveStruct* const structs = archive_.structs.data();
        StructPointer* const pointers = archive_.pointers.data();
        std::vector<std::optional<Straddle>> straddle(parts_);
        run_parts(parts_, spread_, [&](std::size_t part) {
            if (cut[part] == cut[part + 1]) return;
            ArchiveStruct* s = structs + starts.index_at(relocation(cut[part]));
            std::uint64_t struct_end = std::uint64_t{s->offset} + s->size;
            for (std::uint64_t i = cut[part]; i < cut[part + 1]; ++i) {
                if (i + kAhead < fetched) starts.prefetch(load_be32(data + relocation(i + kAhead)));
                const std::uint32_t field = relocation(i);
                while (field >= struct_end) {
                    ++s;
                    struct_end = std::uint64_t{s->offset} + s->size;
                }
                const std::uint32_t rel = field - s->offset;
                if (std::uint64_t{rel} + 4 > s->size) {
                    straddle[part] = Straddle{field};
                    return;
                }
                if (s->pointer_count == 0) s->pointers_at = i;
                ++s->pointer_count;
                ++s->pointer_room;
                pointers[i] = StructPointer{starts.index_at(load_be32(data + field)), rel};
                if (own != nullptr) std::memset(own + field, 0, 4);
            }
        });
        for (const auto& first : straddle)
            if (first) return fail(*first);
        return {};
    }

    // Each struct's entries are put back in table order before they fill its stretch. The
    // Straddle reported is the first in table order: each part's first by place, then the parts'.
    ArchiveResult<void> fill_pointers_by_field(const std::vector<std::uint64_t>& cut) {
        const std::uint8_t* const data = data_;
        const std::uint64_t fetched = fetched_;
        const StructStarts& starts = *starts_;
        SortedRelocations& sorted = *sorted_;
        std::uint8_t* const own = bytes_to_clear();
        ArchiveStruct* const structs = archive_.structs.data();
        StructPointer* const pointers = archive_.pointers.data();
        std::vector<std::optional<std::uint64_t>> straddle(parts_);  // entries
        run_parts(parts_, spread_, [&](std::size_t part) {
            std::optional<std::uint64_t>& first = straddle[part];
            for (std::uint64_t k = cut[part]; k < cut[part + 1];) {
                ArchiveStruct& s = structs[starts.index_at(sorted.field(k))];
                const std::uint64_t struct_end = std::uint64_t{s.offset} + s.size;
                std::uint64_t end = k + 1;
                while (end < cut[part + 1] && sorted.field(end) < struct_end) ++end;
                sorted.restore_table_order(k, end);
                s.pointers_at = k;
                s.pointer_count = s.pointer_room = static_cast<std::uint32_t>(end - k);
                for (; k < end; ++k) {
                    if (k + kAhead < fetched) starts.prefetch(load_be32(data + sorted.field(k + kAhead)));
                    const std::uint32_t field = sorted.field(k);
                    const std::uint32_t rel = field - s.offset;
                    if (std::uint64_t{rel} + 4 > s.size && (!first || sorted.place(k) < sorted.place(*first))) first = k;
                    pointers[k] = StructPointer{starts.index_at(load_be32(data + field)), rel};
                    if (own != nullptr) std::memset(own + field, 0, 4);
                }
            }
        });
        std::optional<std::uint64_t> first;
        for (const auto& k : straddle)
            if (k && (!first || sorted.place(*k) < sorted.place(*first))) first = k;
        if (first) return fail(Straddle{sorted.field(*first)});
        return {};
    }

    void name_roots() {
        archive_.roots.reserve(roots_.size());
        archive_.root_name_offsets.reserve(roots_.size());
        for (auto& root : roots_) {
            archive_.roots.push_back(RootSymbol{std::move(root.name), starts_->index_at(root.offset)});
            archive_.root_name_offsets.push_back(root.name_offset);
        }
    }

    // Each reference location becomes a struct and a field in it (Straddle when it runs past the
    // struct's end), cleared in the archive's bytes.
    ArchiveResult<void> place_reference_locations() {
        std::uint8_t* const own = bytes_to_clear();
        archive_.references.reserve(references_.size());
        archive_.reference_name_offsets.reserve(references_.size());
        for (auto& reference : references_) {
            ExternalReference out{std::move(reference.entry.name), {}};
            out.locations.reserve(reference.chain.size());
            for (const std::uint32_t location : reference.chain) {
                const FieldPlace place = TRY(locate(*starts_, archive_.structs, location));
                if (own != nullptr) std::memset(own + location, 0, 4);
                out.locations.push_back(ReferenceLocation{place.index, place.rel});
            }
            archive_.references.push_back(std::move(out));
            archive_.reference_name_offsets.push_back(reference.entry.name_offset);
        }
        return {};
    }

    // Every table has been read: the fields are cleared, and the data section moves to the start
    // of the storage, where a parse's bytes begin.
    void settle_handed_file() {
        const RelocationTable relocation = relocations_;
        std::uint8_t* const base = archive_.bytes.data();
        for (std::uint64_t i = 0; i < relocation_count_; ++i) std::memset(base + kHeaderSize + relocation(i), 0, 4);
        for (const ReferenceEntry& reference : references_)
            for (const std::uint32_t location : reference.chain) std::memset(base + kHeaderSize + location, 0, 4);
        std::memmove(base, base + kHeaderSize, data_size_);
        archive_.bytes.resize(data_size_);
    }

    // Declared in the order the passes make them, so that they go (and their arrays are kept) in
    // the reverse order, the archive's last.
    Archive archive_;
    const bool in_place_;
    std::span<const std::uint8_t> bytes_;
    const std::size_t parts_;
    const bool spread_;

    // From the header.
    const std::uint8_t* file_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    RelocationTable relocations_;
    std::span<const std::uint8_t> strings_;
    std::uint32_t data_size_ = 0;
    std::uint32_t relocation_count_ = 0;
    std::uint32_t root_count_ = 0;
    std::uint32_t reference_count_ = 0;
    std::uint64_t roots_at_ = 0;
    std::uint64_t references_at_ = 0;
    std::uint64_t fetched_ = 0;

    std::optional<StructStarts> starts_;
    bool in_order_ = true;
    std::uint32_t largest_field_ = 0;
    std::optional<SortedRelocations> sorted_;
    std::vector<NamedEntry> roots_;
    std::vector<ReferenceEntry> references_;
    std::vector<std::uint64_t> structs_before_;  // per part of the starts, the structs before it
};

ArchiveResult<Archive> parse_file(std::span<const std::uint8_t> bytes, LargeVector<std::uint8_t>* handed,
                                  std::size_t parts) {
    return FileParse(bytes, handed, parts).run();
}

}  // namespace

ArchiveResult<Archive> parse_in_parts(std::span<const std::uint8_t> bytes, std::size_t parts) {
    return parse_file(bytes, nullptr, parts);
}

ArchiveResult<Archive> parse_in_parts(LargeVector<std::uint8_t>&& file, std::size_t parts) {
    return parse_file({}, &file, parts);
}

namespace {

// Parts pay off from tens of megabytes; a small file's passes stay in the caches.
std::size_t parts_for(std::size_t length) { return length >= kPartsFrom ? archive_parts() : 1; }

}  // namespace

ArchiveResult<Archive> Archive::parse(std::span<const std::uint8_t> bytes) {
    return parse_in_parts(bytes, parts_for(bytes.size()));
}

ArchiveResult<Archive> Archive::parse(LargeVector<std::uint8_t>&& file) {
    const std::size_t parts = parts_for(file.size());
    return parse_in_parts(std::move(file), parts);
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

// Where a copy of `items` will start once appended to `arena`, reading them from their new place
// should appending move an array they lie in.
template <class T>
std::uint64_t append_own(LargeVector<T>& arena, std::span<const T> items) {
    const std::uint64_t at = arena.size();
    if (items.empty()) return at;
    const T* begin = arena.data();
    const bool inside = !arena.empty() && std::less_equal<>()(begin, items.data()) &&
                        std::less<>()(items.data(), begin + arena.size());
    if (!inside) {
        append_copy(arena, items);
        return at;
    }
    const auto from = static_cast<std::size_t>(items.data() - begin);
    reserve_more(arena, items.size());
    arena.resize(arena.size() + items.size());
    std::memmove(arena.data() + at, arena.data() + from, items.size() * sizeof(T));
    return at;
}

std::uint64_t append_bytes(LargeVector<std::uint8_t>& arena, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        common::fatal("archive edited into an inconsistent state: a struct past 4 GiB");
    return append_own(arena, bytes);
}

}  // namespace

Archive::~Archive() {
    kept::keep(std::move(bytes));
    kept::keep(std::move(structs));
    kept::keep(std::move(pointers));
}

std::span<const std::uint8_t> Archive::struct_bytes(std::uint64_t index) const {
    const ArchiveStruct& s = structs.at(index);
    if (s.bytes_at > bytes.size() || s.size > bytes.size() - s.bytes_at)
        common::fatal("archive edited into an inconsistent state: struct bytes outside the archive's");
    return std::span<const std::uint8_t>(bytes).subspan(s.bytes_at, s.size);
}

std::span<const StructPointer> Archive::pointers_of(std::uint64_t index) const {
    const ArchiveStruct& s = structs.at(index);
    if (s.pointers_at > pointers.size() || s.pointer_room > pointers.size() - s.pointers_at ||
        s.pointer_count > s.pointer_room)
        common::fatal("archive edited into an inconsistent state: a pointer list outside the archive's");
    return std::span<const StructPointer>(pointers).subspan(s.pointers_at, s.pointer_count);
}

std::uint64_t Archive::add_struct(std::span<const std::uint8_t> struct_bytes, std::span<const StructPointer> list,
                                  std::uint32_t align, std::uint32_t offset) {
    const std::uint64_t at = append_bytes(bytes, struct_bytes);
    ArchiveStruct s;
    s.bytes_at = at;
    s.size = static_cast<std::uint32_t>(struct_bytes.size());
    s.align = align;
    s.offset = offset;
    s.pointers_at = pointers.size();
    reserve_more(structs, 1);
    structs.push_back(s);
    set_pointers(structs.size() - 1, list);
    return structs.size() - 1;
}

void Archive::set_struct_bytes(std::uint64_t index, std::span<const std::uint8_t> struct_bytes) {
    ArchiveStruct& s = structs.at(index);
    s.bytes_at = append_bytes(bytes, struct_bytes);
    s.size = static_cast<std::uint32_t>(struct_bytes.size());
}

void Archive::add_pointer(std::uint64_t index, StructPointer pointer) {
    ArchiveStruct& s = structs.at(index);
    if (s.pointer_count == std::numeric_limits<std::uint32_t>::max())
        common::fatal("archive edited into an inconsistent state: a struct with 2^32 pointers");
    const bool last = s.pointers_at + s.pointer_room == pointers.size();
    if (s.pointer_count == s.pointer_room && last) {
        reserve_more(pointers, 1);
        pointers.push_back(pointer);
        ++s.pointer_room;
    } else {
        if (s.pointer_count == s.pointer_room) {
            // Full, with other lists behind it: it moves to the end with room to double, so that
            // lists growing in turn cost amortized constant time per pointer.
            const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint32_t>(4, 2 * s.pointer_count),
                                                               std::numeric_limits<std::uint32_t>::max());
            const std::uint64_t at = pointers.size();
            reserve_more(pointers, room);
            pointers.resize(at + room);
            std::copy_n(pointers.begin() + static_cast<std::ptrdiff_t>(s.pointers_at), s.pointer_count,
                        pointers.begin() + static_cast<std::ptrdiff_t>(at));
            s.pointers_at = at;
            s.pointer_room = static_cast<std::uint32_t>(room);
        }
        pointers[s.pointers_at + s.pointer_count] = pointer;
    }
    ++s.pointer_count;
}

void Archive::set_pointers(std::uint64_t index, std::span<const StructPointer> list) {
    if (list.size() > std::numeric_limits<std::uint32_t>::max())
        common::fatal("archive edited into an inconsistent state: a struct with 2^32 pointers");
    // The list may lie in this archive's own array, even in the struct's own stretch: it is read
    // from there, and from its new place when the array moves, rather than copied to the heap
    // first, which a link of a hundred thousand structs would do and undo as many times.
    ArchiveStruct& s = structs.at(index);
    const auto count = static_cast<std::uint32_t>(list.size());
    if (count > s.pointer_room) {
        s.pointers_at = append_own(pointers, list);
        s.pointer_room = count;
    } else if (count != 0) {
        std::memmove(pointers.data() + s.pointers_at, list.data(), list.size() * sizeof(StructPointer));
    }
    s.pointer_count = count;
}

ArchiveResult<std::vector<std::uint8_t>> Archive::write(std::uint64_t size_limit) const {
    std::vector<std::uint8_t> out;
    TRY_VOID(write_to(
        [&](std::size_t size) {
            out.resize(size);
            return out.data();
        },
        size_limit));
    return out;
}

ArchiveResult<std::span<std::uint8_t>> Archive::write_to(const std::function<std::uint8_t*(std::size_t)>& allocate,
                                                         std::uint64_t size_limit) const {
    // Parts pay off from tens of megabytes; a small archive's passes stay in the caches.
    return write_in_parts(*this, allocate, size_limit, bytes.size() >= kPartsFrom ? archive_parts() : 1);
}

namespace {

// One write of an archive into memory that `allocate` hands out. Its passes run in the order of
// `run`; the data and the relocation table are written in parts side by side.
class FileWrite {
public:
    FileWrite(const Archive& archive, std::uint64_t size_limit, std::size_t parts)
        : archive_(archive), limit_(std::min(size_limit, Archive::kMaxFileSize)), parts_(parts),
          kept_placed_(archive.structs.size()), placed_(*kept_placed_), pointers_before_(parts + 1, 0) {}

    ArchiveResult<std::span<std::uint8_t>> run(const std::function<std::uint8_t*(std::size_t)>& allocate) {
        TRY_VOID(place_structs());
        for (const auto& reference : archive_.references)
            if (reference.locations.empty()) return fail(NoLocations{reference.name});
        TRY_VOID(choose_string_table());
        const std::uint64_t file_size = kHeaderSize + data_end_ + 4 * pointer_count_ + 8 * std::uint64_t{archive_.roots.size()} +
                                        8 * std::uint64_t{archive_.references.size()} + table_->size();
        if (file_size > limit_) return fail(TooLarge{file_size});

        std::uint8_t* const out = allocate(static_cast<std::size_t>(file_size));
        common::advise_huge_pages(out, static_cast<std::size_t>(file_size));
        write_header(out, file_size);
        data_ = out + kHeaderSize;
        relocations_ = data_ + data_end_;
        // Each part writes the data from its first struct's place (the file's start for the first
        // part) to the next part's, and the relocation entries of its structs' pointers: no byte is
        // another part's.
        run_parts(parts_, parts_ > 1, [&](std::size_t part) {
            copy_struct_bytes(part);
            write_pointers(part);
        });
        write_reference_chains();
        write_root_and_reference_tables();
        return std::span<std::uint8_t>(out, static_cast<std::size_t>(file_size));
    }

private:
    // New data offsets: all below the limit, so 32 bits each. The structs are cut into parts of
    // near-equal counts; each part learns how many pointers come before its first struct. Each
    // struct's bytes and pointer list are checked against the archive's buffers where the parts
    // read them.
    ArchiveResult<void> place_structs() {
        const auto& structs = archive_.structs;
        for (std::size_t part = 0; part < parts_; ++part) {
            const auto [first, last] = part_range(structs.size(), parts_, part);
            for (std::size_t i = first; i < last; ++i) {
                const ArchiveStruct& s = structs[i];
                const std::uint64_t at = placement_after(data_end_, s.align);
                data_end_ = at + s.size;
                pointer_count_ += s.pointer_count;
                if (data_end_ > limit_) return fail(TooLarge{data_end_});
                placed_.push_back(static_cast<std::uint32_t>(at));
            }
            pointers_before_[part + 1] = pointer_count_;
        }
        return {};
    }

    // The kept string table where it still names every root and reference at its kept offset,
    // else a new one.
    ArchiveResult<void> choose_string_table() {
        if (kept_strings_fit(archive_)) {
            table_ = &*archive_.strings;
            root_offsets_ = &archive_.root_name_offsets;
            reference_offsets_ = &archive_.reference_name_offsets;
            return {};
        }
        std::uint64_t table_size = 0;
        for (const auto& r : archive_.roots) table_size += r.name.size() + 1;
        for (const auto& r : archive_.references) table_size += r.name.size() + 1;
        if (table_size > limit_) return fail(TooLarge{table_size});
        new_strings_.reserve(table_size);
        const auto append = [&](const std::string& name) {
            const auto at = static_cast<std::uint32_t>(new_strings_.size());
            new_strings_.insert(new_strings_.end(), name.begin(), name.end());
            new_strings_.push_back(0);
            return at;
        };
        for (const auto& r : archive_.roots) new_root_offsets_.push_back(append(r.name));
        for (const auto& r : archive_.references) new_reference_offsets_.push_back(append(r.name));
        table_ = &new_strings_;
        root_offsets_ = &new_root_offsets_;
        reference_offsets_ = &new_reference_offsets_;
        return {};
    }

    void write_header(std::uint8_t* header, std::uint64_t file_size) const {
        store_be32(header, static_cast<std::uint32_t>(file_size));
        store_be32(header + 4, static_cast<std::uint32_t>(data_end_));
        store_be32(header + 8, static_cast<std::uint32_t>(pointer_count_));
        store_be32(header + 12, static_cast<std::uint32_t>(archive_.roots.size()));
        store_be32(header + 16, static_cast<std::uint32_t>(archive_.references.size()));
        std::memcpy(header + 0x14, archive_.header_word5.data(), 4);
        std::memcpy(header + 0x18, archive_.header_tail.data(), 8);
    }

    // Where `part`'s data begins.
    [[nodiscard]] std::uint64_t part_start(std::size_t part) const {
        const std::size_t first = part_range(archive_.structs.size(), parts_, part).first;
        if (part == 0) return 0;
        return first < archive_.structs.size() ? placed_[first] : data_end_;
    }

    // The part's structs' bytes at their places. The memory handed out is not cleared: every byte
    // of the file is written once, the padding between structs as zeros.
    void copy_struct_bytes(std::size_t part) {
        const auto& structs = archive_.structs;
        const auto& bytes = archive_.bytes;
        std::uint8_t* const data = data_;
        const auto [first, last] = part_range(structs.size(), parts_, part);
        // Structs that follow each other in `bytes` and in the output, as a parsed archive's all
        // do, go out in one copy.
        std::uint64_t run_from = 0;  // in `bytes`
        std::uint64_t run_to = 0;
        std::uint64_t run_placed = 0;
        std::uint64_t written_to = part_start(part);  // data offset
        const auto flush = [&] {
            if (run_to == run_from) return;
            std::memset(data + written_to, 0, run_placed - written_to);
            std::memcpy(data + run_placed, bytes.data() + run_from, run_to - run_from);
            written_to = run_placed + (run_to - run_from);
        };
        for (std::size_t i = first; i < last; ++i) {
            const ArchiveStruct& s = structs[i];
            (void)archive_.struct_bytes(i);  // inside the archive's bytes, or a fatal error
            if (s.bytes_at != run_to || placed_[i] != run_placed + (run_to - run_from)) {
                flush();
                run_from = run_to = s.bytes_at;
                run_placed = placed_[i];
            }
            run_to += s.size;
        }
        flush();
        const std::uint64_t part_end = part + 1 < parts_ ? part_start(part + 1) : data_end_;
        std::memset(data + written_to, 0, part_end - written_to);
    }

    // The part's pointer fields, after every copy (the copies carry zeros there), and its
    // relocation entries. Structs go out in ascending, disjoint places and every field lies inside
    // its struct, so the relocation table comes out sorted when each struct's fields are: only a
    // list out of field order is sorted, on its own.
    void write_pointers(std::size_t part) {
        const Archive& archive = archive_;
        const auto& structs = archive.structs;
        const auto& pointers = archive.pointers;
        const LargeVector<std::uint32_t>& placed = placed_;
        std::uint8_t* const data = data_;
        // Pointers below this are fetched ahead: none when the new offsets stay in the caches anyway.
        const std::uint64_t fetched = placed.size() >= kFetchAheadFrom / 32 ? pointers.size() : 0;
        const auto [first, last] = part_range(structs.size(), parts_, part);
        std::uint8_t* relocation = relocations_ + 4 * pointers_before_[part];
        std::vector<std::uint32_t> unsorted;
        for (std::size_t i = first; i < last; ++i) {
            const auto list = archive.pointers_of(i);
            bool in_order = true;
            for (std::size_t k = 0; k < list.size(); ++k) {
                // Targets lie anywhere: the new offset of the target of the array's entry some way
                // on is fetched ahead (for a parsed archive, the pointers that come next; a stale or
                // unused entry only wastes the fetch).
                if (fetched != 0) {
                    const std::uint64_t ahead = structs[i].pointers_at + k + kAhead;
                    if (ahead < fetched)
                        __builtin_prefetch(&placed[std::min<std::uint64_t>(pointers[ahead].target, placed.size() - 1)]);
                }
                const StructPointer& p = list[k];
                check_field(archive, i, p.field);
                if (p.target >= structs.size()) common::fatal("archive edited into an inconsistent state: a bad target");
                store_be32(data + placed[i] + p.field, placed[p.target]);
                in_order = in_order && (k == 0 || list[k - 1].field <= p.field);
            }
            if (in_order) {
                for (const StructPointer& p : list) {
                    store_be32(relocation, placed[i] + p.field);
                    relocation += 4;
                }
                continue;
            }
            if (list.size() <= kShortList) {
                // A short list (a file whose table is not in data order has many).
                std::uint32_t at[kShortList];
                for (std::size_t k = 0; k < list.size(); ++k) at[k] = placed[i] + list[k].field;
                sort_short(at, list.size(), std::less<>());
                for (std::size_t k = 0; k < list.size(); ++k) store_be32(relocation + 4 * k, at[k]);
                relocation += 4 * list.size();
                continue;
            }
            unsorted.clear();
            for (const StructPointer& p : list) unsorted.push_back(placed[i] + p.field);
            std::sort(unsorted.begin(), unsorted.end());
            for (const std::uint32_t at : unsorted) {
                store_be32(relocation, at);
                relocation += 4;
            }
        }
    }

    // Each location holds the next one's new data offset, the last the chain's end.
    void write_reference_chains() {
        for (const auto& reference : archive_.references) {
            const auto& locations = reference.locations;
            for (std::size_t k = 0; k < locations.size(); ++k) {
                check_field(archive_, locations[k].struct_index, locations[k].field);
                const std::uint64_t at = placed_[locations[k].struct_index] + locations[k].field;
                const std::uint32_t next =
                    k + 1 < locations.size()
                        ? static_cast<std::uint32_t>(placed_[locations[k + 1].struct_index] + locations[k + 1].field)
                        : kChainEnd;
                store_be32(data_ + at, next);
            }
        }
    }

    // The root and reference tables and the string table, after the relocation table.
    void write_root_and_reference_tables() {
        const auto& roots = archive_.roots;
        const auto& references = archive_.references;
        std::uint8_t* cursor = relocations_ + 4 * pointer_count_;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (roots[i].target >= archive_.structs.size()) common::fatal("archive edited into an inconsistent state: a bad root");
            store_be32(cursor, placed_[roots[i].target]);
            store_be32(cursor + 4, (*root_offsets_)[i]);
            cursor += 8;
        }
        for (std::size_t i = 0; i < references.size(); ++i) {
            const auto& first = references[i].locations.front();
            store_be32(cursor, static_cast<std::uint32_t>(placed_[first.struct_index] + first.field));
            store_be32(cursor + 4, (*reference_offsets_)[i]);
            cursor += 8;
        }
        if (!table_->empty()) std::memcpy(cursor, table_->data(), table_->size());
    }

    const Archive& archive_;
    const std::uint64_t limit_;
    const std::size_t parts_;
    kept::KeptVector<std::uint32_t> kept_placed_;
    LargeVector<std::uint32_t>& placed_;
    std::vector<std::uint64_t> pointers_before_;
    std::uint64_t data_end_ = 0;
    std::uint64_t pointer_count_ = 0;

    // The string table written and the name offsets in it.
    std::vector<std::uint8_t> new_strings_;
    std::vector<std::uint32_t> new_root_offsets_;
    std::vector<std::uint32_t> new_reference_offsets_;
    const std::vector<std::uint8_t>* table_ = nullptr;
    const std::vector<std::uint32_t>* root_offsets_ = nullptr;
    const std::vector<std::uint32_t>* reference_offsets_ = nullptr;

    std::uint8_t* data_ = nullptr;         // the output's data section
    std::uint8_t* relocations_ = nullptr;  // and its relocation table
};

}  // namespace

ArchiveResult<std::span<std::uint8_t>> write_in_parts(const Archive& archive,
                                                      const std::function<std::uint8_t*(std::size_t)>& allocate,
                                                      std::uint64_t size_limit, std::size_t parts) {
    return FileWrite(archive, size_limit, parts).run(allocate);
}

}  // namespace hsd
