// Parsing and writing HSD archives: the failures of crafted files, how the data section is cut
// into structs, and round trips through files assembled by the test-side builder.

#include "hsd/archive.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <random>

#include "hsd/testing/archive_builder.h"

namespace hsd {
namespace {

using testing::ArchiveBuilder;
using testing::bytes_in;
using testing::bytes_of;
using testing::set_be32;

struct ParseFailure {
    const char* name;
    std::function<std::vector<std::uint8_t>()> file;
    std::string text;
};

void PrintTo(const ParseFailure& c, std::ostream* os) { *os << c.name; }

class ParseFailures : public ::testing::TestWithParam<ParseFailure> {};

TEST_P(ParseFailures, GiveTheirDisplayText) {
    const auto parsed = Archive::parse(GetParam().file());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), GetParam().text);
}

std::vector<std::uint8_t> with_data(std::size_t n, const std::function<void(ArchiveBuilder&)>& edit) {
    ArchiveBuilder b;
    b.add_zeros(n);
    edit(b);
    return b.build();
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ParseFailures,
    ::testing::Values(
        ParseFailure{"ShortBuffer", [] { return std::vector<std::uint8_t>(31); },
                     "archive is truncated: needed 32 bytes, have 31"},
        ParseFailure{"SizeWordDiffers",
                     [] {
                         ArchiveBuilder b;
                         b.add_zeros(0x28);
                         b.file_size_override = 0x40;
                         return b.build();
                     },
                     "header says the file is 64 bytes but it is 72"},
        ParseFailure{"TablesPastTheEnd",
                     [] {
                         ArchiveBuilder b;
                         b.add_zeros(8);
                         b.data_size_override = 0xFFFFFFF0;
                         return b.build();
                     },
                     "archive is truncated: needed 4294967312 bytes, have 40"},
        ParseFailure{"RelocationFieldPastData",
                     [] { return with_data(16, [](ArchiveBuilder& b) { b.relocations.push_back(14); }); },
                     "pointer at data offset 0xe targets 0x0, outside the data section"},
        ParseFailure{"RelocationFieldAtHugeOffset",
                     [] { return with_data(16, [](ArchiveBuilder& b) { b.relocations.push_back(0xFFFFFFFE); }); },
                     "pointer at data offset 0xfffffffe targets 0x0, outside the data section"},
        ParseFailure{"PointerTargetPastData",
                     [] { return with_data(16, [](ArchiveBuilder& b) { b.pointer(4, 0x11); }); },
                     "pointer at data offset 0x4 targets 0x11, outside the data section"},
        ParseFailure{"RootNameOffsetBeforeItsRange",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.name("ab");
                             b.roots.emplace_back(0x40, 4);
                         });
                     },
                     "archive is truncated: needed 4 bytes, have 3"},
        ParseFailure{"RootPastData",
                     [] { return with_data(16, [](ArchiveBuilder& b) { b.root(0x14, "scene"); }); },
                     "root scene targets 0x14, outside the data section"},
        ParseFailure{"FieldStraddlesAStructStart",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.pointer(0, 8);
                             b.pointer(6, 0);
                         });
                     },
                     "field at data offset 0x6 straddles a struct boundary"},
        // Out of data order, the failure reported is still the first in table order.
        ParseFailure{"TargetsPastDataOutOfOrder",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.pointer(8, 0x30);
                             b.pointer(0, 4);
                             b.pointer(4, 0x20);
                         });
                     },
                     "pointer at data offset 0x8 targets 0x30, outside the data section"},
        ParseFailure{"FieldsStraddlingOutOfOrder",
                     [] {
                         return with_data(32, [](ArchiveBuilder& b) {
                             b.pointer(0, 8);
                             b.pointer(8, 16);
                             b.relocations.push_back(14);
                             b.relocations.push_back(6);
                         });
                     },
                     "field at data offset 0xe straddles a struct boundary"},
        ParseFailure{"FieldPastDataAfterOthersOutOfOrder",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.pointer(8, 0x30);
                             b.pointer(4, 0);
                             b.relocations.push_back(0x10);
                         });
                     },
                     "pointer at data offset 0x8 targets 0x30, outside the data section"},
        ParseFailure{"LocationStraddlesAStructStart",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.pointer(0, 8);
                             b.reference("ext", {6});
                         });
                     },
                     "field at data offset 0x6 straddles a struct boundary"},
        ParseFailure{"ChainLoopsBackOnItself",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.reference("loop", {4});
                             set_be32(b.data, 4, 8);
                             set_be32(b.data, 8, 4);
                         });
                     },
                     // D/4 + 1 = 5 locations are held, the sixth fails: 4 8 4 8 4 | 8.
                     "external reference loop has a malformed chain at data offset 0x8"},
        ParseFailure{"ChainStartsAtTheEndMark",
                     [] {
                         return with_data(16, [](ArchiveBuilder& b) { b.references.emplace_back(0xFFFFFFFF, b.name("x")); });
                     },
                     "external reference x has a malformed chain at data offset 0xffffffff"},
        ParseFailure{"RootsSharingOneLongName",
                     [] {
                         // Table of 1001 bytes, four roots: 1001 + 4 * 256 bytes may be read, the
                         // third copy of the 1000-byte name goes past that.
                         return with_data(16, [](ArchiveBuilder& b) {
                             const auto at = b.name(std::string(1000, 'n'));
                             for (int i = 0; i < 4; ++i) b.roots.emplace_back(0, at);
                         });
                     },
                     "the root and reference names would take 3000 bytes, far more than the string table holds"},
        ParseFailure{"ChainsTogetherPastTheTotal",
                     [] {
                         // Each chain alone is fine; all of them walk the same 4 fields again.
                         return with_data(16, [](ArchiveBuilder& b) {
                             b.reference("a", {0, 4, 8, 12});
                             b.references.emplace_back(0, b.name("b"));
                         });
                     },
                     "external reference b has a malformed chain at data offset 0x4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveParse, CutsTheDataAtTargetsAndRootsAndZeroesPointerFields) {
    ArchiveBuilder b;
    const auto a = b.add(bytes_of({1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));
    const auto c = b.add(bytes_of({9, 9, 9, 9, 0, 0, 0, 0}), 32);
    const auto d = b.add(bytes_of({7, 7}));
    b.pointer(c + 4, a);
    b.pointer(a + 4, c);
    b.pointer(a + 8, d);  // a relocation over non-zero bytes: they are zeroed as well
    b.root(a, "first");
    b.reference("ext", {c + 4 - 4});
    const auto parsed = Archive::parse(b.build());
    ASSERT_TRUE(parsed) << parsed.error().display();
    const Archive& archive = *parsed;
    ASSERT_EQ(archive.structs.size(), 3u);
    EXPECT_EQ(archive.structs[0].offset, a);
    EXPECT_EQ(archive.structs[1].offset, c);
    EXPECT_EQ(archive.structs[1].align, 0u);
    EXPECT_EQ(archive.structs[2].offset, d);
    EXPECT_EQ(archive.structs[2].align, d % 32);
    // The first struct runs to the next start, padding included.
    EXPECT_EQ(archive.structs[0].size, c - a);
    EXPECT_EQ(archive.struct_bytes(0)[0], 1);
    EXPECT_EQ(archive.struct_bytes(0)[4], 0);
    EXPECT_EQ(archive.struct_bytes(0)[8], 0);
    ASSERT_EQ(archive.pointers_of(0).size(), 2u);
    EXPECT_EQ(archive.pointers_of(0)[0].field, 4u);
    EXPECT_EQ(archive.pointers_of(0)[0].target, 1u);
    EXPECT_EQ(archive.pointers_of(0)[1].target, 2u);
    EXPECT_EQ(bytes_in(archive.struct_bytes(1)), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));  // location and pointer zeroed
    ASSERT_EQ(archive.roots.size(), 1u);
    EXPECT_EQ(archive.roots[0].name, "first");
    EXPECT_EQ(archive.roots[0].target, 0u);
    ASSERT_EQ(archive.references.size(), 1u);
    EXPECT_EQ(archive.references[0].locations.size(), 1u);
    EXPECT_EQ(archive.references[0].locations[0].struct_index, 1u);
    EXPECT_EQ(archive.references[0].locations[0].field, 0u);
    EXPECT_EQ(archive.header_word5, (std::array<std::uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xDD}));
}

// A buffer of 2^32 + 64 bytes (mapped, never touched past its header) whose size word says 64: the
// length is compared in full, not in the 32 bits of the size field.
TEST(ArchiveParse, ALengthPast32BitsIsASizeMismatch) {
    constexpr std::size_t kLength = (std::size_t{1} << 32) + 64;
    void* mapped = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    ArchiveBuilder b;
    b.add_zeros(32);
    const auto header = b.build();
    std::copy(header.begin(), header.end(), bytes);
    const auto parsed = Archive::parse(std::span<const std::uint8_t>(bytes, kLength));
    ::munmap(mapped, kLength);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "header says the file is 64 bytes but it is 4294967360");
}

TEST(ArchiveParse, EmptyStructAtTheEndOnlyWhenSomethingPointsThere) {
    for (const bool points_at_end : {true, false}) {
        ArchiveBuilder b;
        b.add_zeros(16);
        if (points_at_end) b.pointer(4, 16);
        const auto parsed = Archive::parse(b.build());
        ASSERT_TRUE(parsed) << parsed.error().display();
        ASSERT_EQ(parsed->structs.size(), points_at_end ? 2u : 1u);
        EXPECT_EQ(parsed->structs[0].size, 16u);
        if (points_at_end) {
            EXPECT_EQ(parsed->structs[1].offset, 16u);
            EXPECT_TRUE(parsed->struct_bytes(1).empty());
        }
    }
}

TEST(ArchiveParse, NamesAreCutAtTheirNulAndInvalidBytesReplaced) {
    ArchiveBuilder b;
    b.add_zeros(8);
    b.strings = bytes_of({'o', 'k', 0, 'b', 0xFF, 'd'});  // the last name runs to the end of the table
    b.roots.emplace_back(0, 0);
    b.roots.emplace_back(0, 3);
    b.roots.emplace_back(4, 6);  // offset equal to the table's length: an empty name
    const auto parsed = Archive::parse(b.build());
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->roots[0].name, "ok");
    EXPECT_EQ(parsed->roots[1].name, "b\xEF\xBF\xBD" "d");
    EXPECT_EQ(parsed->roots[2].name, "");
    EXPECT_EQ(parsed->root_name_offsets, (std::vector<std::uint32_t>{0, 3, 6}));
}

// A file with everything: shuffled relocations, a pointer cycle, roots, a two-location reference,
// a shared name table, non-zero kept header bytes.
std::vector<std::uint8_t> rich_file() {
    ArchiveBuilder b;
    const auto a = b.add(bytes_of({0x10, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x12, 0, 0}));
    const auto c = b.add(bytes_of({0, 0, 0, 0, 0x21}), 32);
    const auto d = b.add(bytes_of({0x31, 0, 0, 0, 0, 0, 0, 0}), 8);
    const auto e = b.add(bytes_of({0x41, 0x42, 0x43}));
    b.pointer(d + 4, a);
    b.pointer(a + 4, c);
    b.pointer(c, d);
    b.pointer(a + 8, e);  // over non-zero bytes
    b.root(a, "scene_data");
    b.root(d, "scene_models");
    // Two locations inside the last struct, not aligned to 4.
    b.data.resize(b.data.size() + 8);
    const auto f = static_cast<std::uint32_t>(b.data.size() - 8);
    b.reference("ext_two", {f + 4, f});
    return b.build();
}

TEST(ArchiveWrite, UnchangedArchiveComesBackByteForByteUpToRelocationOrder) {
    const auto file = rich_file();
    const auto parsed = Archive::parse(file);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto written = parsed->write();
    ASSERT_TRUE(written) << written.error().display();

    auto expected = file;
    // The builder wrote the relocation table in the order the test gave; the writer sorts it.
    const std::size_t data_size = (std::size_t{expected[4]} << 24) | (expected[5] << 16) | (expected[6] << 8) | expected[7];
    const std::size_t count = expected[11];
    std::vector<std::uint32_t> table;
    for (std::size_t i = 0; i < count; ++i) table.push_back(load_be32(expected.data() + 32 + data_size + 4 * i));
    std::sort(table.begin(), table.end());
    for (std::size_t i = 0; i < count; ++i) set_be32(expected, 32 + data_size + 4 * i, table[i]);
    EXPECT_EQ(*written, expected);

    // And it parses to the same archive again.
    const auto again = Archive::parse(*written);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->structs.size(), parsed->structs.size());
    for (std::size_t i = 0; i < again->structs.size(); ++i) EXPECT_EQ(bytes_in(again->struct_bytes(i)), bytes_in(parsed->struct_bytes(i)));
}

// Copies of a struct's bytes taken from the archive's own buffer while it grows.
TEST(ArchiveEdit, CopiesFromItsOwnBytesSurviveTheBufferMoving) {
    Archive archive;
    archive.add_struct(bytes_of({1, 2, 3}), {}, 0, 0);
    for (int i = 0; i < 40; ++i) archive.add_struct(archive.struct_bytes(archive.structs.size() - 1), {}, 0, 0);
    archive.set_struct_bytes(0, archive.struct_bytes(40));
    for (std::uint64_t i = 0; i < archive.structs.size(); ++i) EXPECT_EQ(bytes_in(archive.struct_bytes(i)), bytes_of({1, 2, 3})) << i;
}

// Lists taken from the archive's own pointer array while it grows: each new struct gets the list of
// the one before it, which the array's move to larger storage must not lose.
TEST(ArchiveEdit, ListsFromItsOwnPointersSurviveTheArrayMoving) {
    Archive archive;
    archive.add_struct(std::vector<std::uint8_t>(40, 0), {}, 0, 0);
    std::vector<StructPointer> first;
    for (std::uint32_t k = 0; k < 10; ++k) first.push_back(StructPointer{0, 4 * k});
    archive.set_pointers(0, first);
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t added = archive.add_struct(std::vector<std::uint8_t>(40, 0), {}, 0, 0);
        archive.set_pointers(added, archive.pointers_of(added - 1));
    }
    for (std::uint64_t i = 0; i < archive.structs.size(); ++i) {
        const auto list = archive.pointers_of(i);
        ASSERT_EQ(list.size(), first.size()) << i;
        for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].field, first[k].field) << i;
    }
}

TEST(ArchiveEdit, PointerListsGrowingInTurnKeepTheirOrder) {
    // Lists grown alternately move to the end of the shared array; each keeps its own pointers.
    Archive archive;
    for (int i = 0; i < 3; ++i) archive.add_struct(std::vector<std::uint8_t>(64, 0), {}, 0, 0);
    for (std::uint32_t k = 0; k < 10; ++k)
        for (std::uint64_t s = 0; s < 3; ++s) archive.add_pointer(s, StructPointer{(s + 1) % 3, 4 * k});
    archive.set_pointers(1, archive.pointers_of(1).subspan(2));
    for (std::uint64_t s = 0; s < 3; ++s) {
        const auto list = archive.pointers_of(s);
        const std::uint32_t first = s == 1 ? 2 : 0;
        ASSERT_EQ(list.size(), 10u - first);
        for (std::size_t k = 0; k < list.size(); ++k) {
            EXPECT_EQ(list[k].field, 4 * (k + first));
            EXPECT_EQ(list[k].target, (s + 1) % 3);
        }
    }
    const auto written = archive.write();
    ASSERT_TRUE(written);
    EXPECT_EQ(load_be32(written->data() + 8), 28u);  // relocation count
}

TEST(ArchiveWrite, PlacesStructsAtTheirOffsetModulo32) {
    Archive archive;
    archive.add_struct(std::vector<std::uint8_t>(10, 1), {}, 0, 0);
    archive.add_struct(bytes_of({0, 0, 0, 0, 2}), std::vector<StructPointer>{{0, 0}}, 8, 8);
    const auto written = archive.write();
    ASSERT_TRUE(written);
    EXPECT_EQ(load_be32(written->data() + 4), 45u);  // 10 advanced by 30 to 40, then 5 bytes
    EXPECT_EQ(load_be32(written->data() + 32 + 40), 0u);
    EXPECT_EQ((*written)[32 + 44], 2);
    EXPECT_EQ(std::count(written->begin() + 32 + 10, written->begin() + 32 + 40, 0), 30);  // zero padding
    EXPECT_EQ(load_be32(written->data() + 32 + 45), 40u);  // the relocation entry
    // Memory handed to write_to is not cleared first: the padding is written as zeros all the same.
    std::vector<std::uint8_t> dirty;
    ASSERT_TRUE(archive.write_to([&](std::size_t size) {
        dirty.assign(size, 0xEE);
        return dirty.data();
    }));
    EXPECT_EQ(dirty, *written);
}

TEST(ArchiveWrite, BuildsANewStringTableWhenANameChanged) {
    auto parsed = Archive::parse(rich_file());
    ASSERT_TRUE(parsed);
    parsed->roots[1].name = "renamed";
    const auto written = parsed->write();
    ASSERT_TRUE(written);
    const auto again = Archive::parse(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->roots[0].name, "scene_data");
    EXPECT_EQ(again->roots[1].name, "renamed");
    EXPECT_EQ(again->references[0].name, "ext_two");
    // Roots then references, each name once with its NUL, in order.
    const std::string table(again->strings->begin(), again->strings->end());
    EXPECT_EQ(table, std::string("scene_data\0renamed\0ext_two\0", 27));
    EXPECT_EQ(again->reference_name_offsets, (std::vector<std::uint32_t>{19}));
}

TEST(ArchiveWrite, RefusesAReferenceWithoutLocationsAndAFileTooLarge) {
    auto parsed = Archive::parse(rich_file());
    ASSERT_TRUE(parsed);
    const std::size_t size = parsed->write()->size();
    const auto too_large = parsed->write(size - 1);
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().as<archive_error::TooLarge>(), nullptr);
    EXPECT_TRUE(parsed->write(size));

    parsed->references[0].locations.clear();
    const auto written = parsed->write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "external reference ext_two has no locations");
}

// Names at the very end of an empty string table are empty; writing checks them against a kept
// table that then has no storage at all.
TEST(ArchiveWrite, RootNamedByAnEmptyStringTableRoundTrips) {
    ArchiveBuilder b;
    b.add_zeros(8);
    b.roots.emplace_back(0, 0);
    const auto file = b.build();
    const auto parsed = Archive::parse(file);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->roots[0].name, "");
    const auto written = parsed->write();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, file);
}

TEST(ArchiveParse, WholeDataSectionIsOneStructWithoutTables) {
    ArchiveBuilder b;
    b.add(bytes_of({1, 2, 3, 4, 5, 6, 7}));
    const auto parsed = Archive::parse(b.build());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->structs.size(), 1u);
    EXPECT_EQ(parsed->structs[0].size, 7u);
    EXPECT_TRUE(parsed->strings->empty());
}

// Structs of 20 bytes and 12 of padding, three pointers each; the relocation table in data order,
// or with the structs' entries taking turns.
std::vector<std::uint8_t> three_pointers_each(bool in_data_order) {
    constexpr std::uint32_t kCount = 40;
    ArchiveBuilder b;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        std::vector<std::uint8_t> bytes(20, static_cast<std::uint8_t>(i + 1));
        std::fill_n(bytes.begin(), 12, 0);
        b.add(bytes, 32);
    }
    for (std::uint32_t k = 0; k < 3 * kCount; ++k) {
        const std::uint32_t i = in_data_order ? k / 3 : k % kCount;
        const std::uint32_t field = in_data_order ? k % 3 : k / kCount;
        b.pointer(32 * i + 4 * field, 32 * ((i + field + 1) % kCount));
    }
    b.root(0, "first");
    b.reference("ext", {32 * 5 + 16});
    return b.build();
}

TEST(ArchiveParse, PointerListsFollowTheTableInOrAgainstDataOrder) {
    for (const bool in_data_order : {true, false}) {
        SCOPED_TRACE(in_data_order ? "in data order" : "taking turns");
        const auto file = three_pointers_each(in_data_order);
        const auto parsed = Archive::parse(file);
        ASSERT_TRUE(parsed) << parsed.error().display();
        ASSERT_EQ(parsed->structs.size(), 40u);
        ASSERT_EQ(parsed->pointers.size(), 120u);
        for (std::uint64_t i = 0; i < 40; ++i) {
            const auto list = parsed->pointers_of(i);
            ASSERT_EQ(list.size(), 3u) << i;
            for (std::uint32_t k = 0; k < 3; ++k) {
                EXPECT_EQ(list[k].field, 4 * k) << i;
                EXPECT_EQ(list[k].target, (i + k + 1) % 40) << i;
            }
        }
        // Written into memory that is not cleared: the file read, its table sorted.
        std::vector<std::uint8_t> dirty;
        const auto written = parsed->write_to([&](std::size_t size) {
            dirty.assign(size, 0xEE);
            return dirty.data();
        });
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(dirty, three_pointers_each(true));
    }
}

std::uint32_t be32_at(const std::vector<std::uint8_t>& file, std::size_t at) { return load_be32(file.data() + at); }

// Whatever order the table is in (reversed, shuffled, with an entry twice), each struct's list
// holds its entries in table order, as a plain walk over the table finds them.
TEST(ArchiveParse, PointerListsKeepTableOrderWhateverTheTableOrder) {
    const auto in_order = three_pointers_each(true);
    const auto table_of = [](const std::vector<std::uint8_t>& file) {
        const std::uint32_t data_size = be32_at(file, 4);
        std::vector<std::uint32_t> table;
        for (std::uint32_t i = 0; i < be32_at(file, 8); ++i) table.push_back(be32_at(file, 32 + data_size + 4 * i));
        return table;
    };
    std::vector<std::uint32_t> reversed = table_of(in_order);
    std::reverse(reversed.begin(), reversed.end());
    std::vector<std::uint32_t> shuffled = table_of(in_order);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::vector<std::uint32_t> twice = shuffled;
    twice.push_back(twice[5]);
    for (const auto& table : {reversed, shuffled, twice}) {
        // The same data section with this table (the builder writes the table as given).
        ArchiveBuilder b;
        const std::uint32_t data_size = be32_at(in_order, 4);
        b.data.assign(in_order.begin() + 32, in_order.begin() + 32 + data_size);
        b.relocations = table;
        b.root(0, "first");
        b.reference("ext", {32 * 5 + 16});
        const auto file = b.build();
        const auto parsed = Archive::parse(file);
        ASSERT_TRUE(parsed) << parsed.error().display();
        std::vector<std::vector<StructPointer>> expected(parsed->structs.size());
        for (const std::uint32_t field : table)
            expected[field / 32].push_back(StructPointer{be32_at(file, 32 + field) / 32, field % 32});
        for (std::uint64_t i = 0; i < parsed->structs.size(); ++i) {
            const auto list = parsed->pointers_of(i);
            ASSERT_EQ(list.size(), expected[i].size()) << i;
            for (std::size_t k = 0; k < list.size(); ++k) {
                EXPECT_EQ(list[k].field, expected[i][k].field) << i << " " << k;
                EXPECT_EQ(list[k].target, expected[i][k].target) << i << " " << k;
            }
        }
        // Written back, the table comes out sorted (an entry given twice stays twice).
        auto sorted = table;
        std::sort(sorted.begin(), sorted.end());
        const auto written = parsed->write();
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(table_of(*written), sorted);
    }
}

// A struct whose list is out of field order is written with its entries sorted, a short list and a
// long one alike.
TEST(ArchiveWrite, SortsShortAndLongListsOutOfFieldOrder) {
    for (const std::uint32_t count : {2u, 16u, 17u, 40u}) {
        SCOPED_TRACE(count);
        ArchiveBuilder b;
        const auto first = b.add_zeros(4 * count, 32);
        const auto second = b.add_zeros(8, 32);
        for (std::uint32_t k = count; k-- > 0;) b.pointer(first + 4 * k, k % 2 == 0 ? first : second);
        const auto parsed = Archive::parse(b.build());
        ASSERT_TRUE(parsed) << parsed.error().display();
        ASSERT_EQ(parsed->pointers_of(0).size(), count);
        EXPECT_EQ(parsed->pointers_of(0)[0].field, 4 * (count - 1));
        const auto written = parsed->write();
        ASSERT_TRUE(written) << written.error().display();
        const std::uint32_t data_size = be32_at(*written, 4);
        for (std::uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(be32_at(*written, 32 + data_size + 4 * k), first + 4 * k) << k;
            EXPECT_EQ(be32_at(*written, 32 + first + 4 * k), k % 2 == 0 ? first : second) << k;
        }
    }
}

}  // namespace
}  // namespace hsd
