// Link resolution against disc files assembled by the test: anchors, hops, the hash checks and
// the search for the recorded asset, twins, the notes and errors, the splice, the read cache.

#include "hsd/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/testing/colliding_names.h"
#include "hsd/testing/archive_builder.h"

namespace hsd {
namespace {

using testing::ArchiveBuilder;
using testing::bytes_of;

// Data offsets of the structs of the disc file below.
constexpr std::uint32_t kM = 0, kN = 32, kO = 64, kQ = 96, kQ2 = 128;

// model M -4-> N, M -8-> O, N -0-> M (a cycle); spare Q and spare2 Q2, which hash alike (trailing
// zeros do not count). File offsets are data offsets + 0x20.
std::vector<std::uint8_t> disc_file(bool with_model_root = true, std::uint8_t q_byte = 0x51,
                                    std::uint8_t m_byte = 0x4D) {
    ArchiveBuilder b;
    b.add(bytes_of({m_byte, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}), 32);
    b.add(bytes_of({0, 0, 0, 0, 0x4E, 0x4E}), 32);
    b.add(bytes_of({0x4F, 0x4F, 0x4F, 0x4F}), 32);
    b.add(bytes_of({q_byte, 0x51, 0x51, 0x51}), 32);
    b.add(bytes_of({q_byte, 0x51, 0x51, 0x51}), 32);
    b.pointer(kM + 4, kN);
    b.pointer(kM + 8, kO);
    b.pointer(kN + 0, kM);
    if (with_model_root) b.root(kM, "model");
    b.root(kQ, "spare");
    b.root(kQ2, "spare2");
    b.reference("disc_own_ref", {kO + 8});  // external references of a disc file are not carried over
    return b.build();
}

// A game file: struct G with one link per entry; each link gets the locations given.
std::vector<std::uint8_t> game_file(const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& links) {
    ArchiveBuilder b;
    b.add_zeros(64);
    b.data[0] = 0x47;
    b.root(0, "game_root");
    b.reference("ordinary_before", {60});
    for (const auto& [symbol, locations] : links) b.reference(symbol, locations);
    b.reference("ordinary_after", {56});
    return b.build();
}

class Disc {
public:
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::string> reads;

    DiscReader reader() {
        return [this](const std::string& name) -> std::expected<DiscFile, std::string> {
            reads.push_back(name);
            const auto it = files.find(name);
            if (it == files.end()) return std::unexpected("not found on the disc");
            return DiscFile(it->second.begin(), it->second.end());
        };
    }
};

std::string hash_text_of(const std::vector<std::uint8_t>& file, std::uint32_t data_offset,
                         std::vector<std::uint32_t> cut = {}) {
    const auto archive = Archive::parse(file);
    for (std::uint64_t i = 0; i < archive->structs.size(); ++i)
        if (archive->structs[i].offset == data_offset) return subtree_hash_text(*archive, i, cut);
    ADD_FAILURE() << "no struct at " << data_offset;
    return {};
}

ArchiveResult<LinkedArchive> resolve(Disc& disc, const std::vector<std::uint8_t>& game) {
    const auto archive = Archive::parse(game);
    EXPECT_TRUE(archive);
    return resolve_links(*archive, disc.reader());
}

// The first bytes of the struct a written game file's field at `data_offset` points at.
std::vector<std::uint8_t> target_bytes(const std::vector<std::uint8_t>& file, std::uint32_t field, std::size_t n) {
    const std::uint32_t target = load_be32(file.data() + 32 + field);
    return {file.begin() + 32 + target, file.begin() + 32 + target + n};
}

TEST(ResolveLinks, SplicesTheSubtreeAndPointsEveryLocationAtIt) {
    Disc disc;
    disc.files["pl.dat"] = disc_file();
    const auto linked = resolve(disc, game_file({{"gls:pl.dat:model/", {4, 12}}}));
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_TRUE(linked->notes.empty());
    const Archive& out = linked->archive;
    ASSERT_EQ(out.references.size(), 2u);
    EXPECT_EQ(out.references[0].name, "ordinary_before");
    EXPECT_EQ(out.references[1].name, "ordinary_after");
    EXPECT_FALSE(out.strings.has_value());
    // G, then copies of M, N, O in their disc order, keeping their offsets and alignment.
    ASSERT_EQ(out.structs.size(), 4u);
    EXPECT_EQ(out.structs[1].offset, kM);
    EXPECT_EQ(out.structs[2].offset, kN);
    EXPECT_EQ(out.structs[3].offset, kO);
    ASSERT_EQ(out.pointers_of(0).size(), 2u);
    EXPECT_EQ(out.pointers_of(0)[0].target, 1u);
    EXPECT_EQ(out.pointers_of(0)[0].field, 4u);
    EXPECT_EQ(out.pointers_of(0)[1].field, 12u);
    EXPECT_EQ(out.pointers_of(2)[0].target, 1u);  // the cycle N -> M stays inside the copy

    const auto written = out.write();
    ASSERT_TRUE(written);
    EXPECT_EQ(target_bytes(*written, 4, 4), bytes_of({0x4D, 1, 2, 3}));
    EXPECT_EQ(target_bytes(*written, 12, 4), bytes_of({0x4D, 1, 2, 3}));
    const auto again = Archive::parse(*written);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->roots[0].name, "game_root");
    EXPECT_EQ(again->references[1].name, "ordinary_after");
    // The disc file's own reference location inside O stays zero.
    EXPECT_EQ(again->struct_bytes(again->structs.size() - 1)[0], 0x4F);
    EXPECT_EQ(load_be32(again->struct_bytes(again->structs.size() - 1).data() + 8), 0u);
}

TEST(ResolveLinks, CutFieldsAreNeitherFollowedNorWritten) {
    Disc disc;
    disc.files["pl.dat"] = disc_file();
    const auto linked = resolve(disc, game_file({{"gls:pl.dat:model/:cut=8", {4}}}));
    ASSERT_TRUE(linked) << linked.error().display();
    ASSERT_EQ(linked->archive.structs.size(), 3u);  // G, M, N: O is behind the cut field
    ASSERT_EQ(linked->archive.pointers_of(1).size(), 1u);
    EXPECT_EQ(linked->archive.pointers_of(1)[0].field, 4u);
}

TEST(ResolveLinks, EveryLinkGetsItsOwnCopyAndEachFileIsReadOnce) {
    Disc disc;
    disc.files["pl.dat"] = disc_file();
    const auto linked = resolve(disc, game_file({{"gls:pl.dat:0x60", {4}}, {"gls:pl.dat:0x60", {8}},
                                                 {"gls:pl.dat:spare/", {12}}}));
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(linked->archive.structs.size(), 4u);
    EXPECT_EQ(disc.reads, std::vector<std::string>{"pl.dat"});

    // A file that failed is not asked for again either (second link fails the same way).
    Disc empty;
    const auto failed = resolve(empty, game_file({{"gls:gone.bin:40", {4}}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(empty.reads, std::vector<std::string>{"gone.bin"});
}

TEST(ResolveLinks, HopsFollowPointersAndHugeCountsWrapAroundCycles) {
    Disc disc;
    // S0 -4-> S1 -4-> S2 -4-> S1.
    ArchiveBuilder b;
    const auto s0 = b.add(bytes_of({0xA0, 0, 0, 0, 0, 0, 0, 0}), 32);
    const auto s1 = b.add(bytes_of({0xA1, 0, 0, 0, 0, 0, 0, 0}), 32);
    const auto s2 = b.add(bytes_of({0xA2, 0, 0, 0, 0, 0, 0, 0}), 32);
    b.pointer(s0 + 4, s1);
    b.pointer(s1 + 4, s2);
    b.pointer(s2 + 4, s1);
    b.root(s0, "chain");
    disc.files["c.dat"] = b.build();
    const auto anchor_of = [&](const std::string& path) -> std::expected<std::uint64_t, std::string> {
        const auto spec = LinkSpec::parse("gls:c.dat:" + path);
        EXPECT_TRUE(spec) << path;
        return resolve_anchor(*Archive::parse(disc.files["c.dat"]), spec->anchor);
    };
    EXPECT_EQ(anchor_of("chain/"), 0u);
    EXPECT_EQ(anchor_of("chain/4*3"), 1u);
    EXPECT_EQ(anchor_of("chain/4*4"), 2u);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(anchor_of("chain/4*18446744073709551615"), 1u);
    EXPECT_EQ(anchor_of("chain/4*18446744073709551614"), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(anchor_of("chain/4*3/8"), std::unexpected(std::string("hop 3 (field 0x8) is not a pointer")));
    EXPECT_EQ(anchor_of("chain/4*18446744073709551615/4*18446744073709551615/c"),
              std::unexpected(std::string("hop 36893488147419103230 (field 0xc) is not a pointer")));
    EXPECT_EQ(anchor_of("nothing/"), std::unexpected(std::string("no root symbol nothing")));
    EXPECT_EQ(anchor_of("0x24"), std::unexpected(std::string("no struct starts at file offset 0x24")));
}

struct Outcome {
    const char* name;
    std::function<void(Disc&)> disc;
    std::function<std::string(Disc&)> symbol;
    std::string error;                // empty: success
    std::string note{};               // the one note expected on success ("" none)
    std::uint8_t first_byte = 0;      // of the linked struct on success
    std::vector<std::string> reads{};  // names asked of the reader, in order
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class Locating : public ::testing::TestWithParam<Outcome> {};

TEST_P(Locating, GivesTheRightStructNoteOrError) {
    const Outcome& c = GetParam();
    Disc disc;
    c.disc(disc);
    const std::string symbol = c.symbol(disc);
    const auto linked = resolve(disc, game_file({{symbol, {4}}}));
    std::string expected_error = c.error;
    if (const auto at = expected_error.find("{s}"); at != std::string::npos) expected_error.replace(at, 3, symbol);
    if (!c.error.empty()) {
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().display(), expected_error);
    } else {
        ASSERT_TRUE(linked) << linked.error().display();
        const auto written = linked->archive.write();
        ASSERT_TRUE(written);
        EXPECT_EQ(target_bytes(*written, 4, 1)[0], c.first_byte);
        if (c.note.empty()) {
            EXPECT_TRUE(linked->notes.empty());
        } else {
            ASSERT_EQ(linked->notes.size(), 1u);
            EXPECT_EQ(linked->notes[0], symbol + ": " + c.note);
        }
    }
    if (!c.reads.empty()) {
        EXPECT_EQ(disc.reads, c.reads);
    }
}

void plain_disc(Disc& d) { d.files["pl.dat"] = disc_file(); }
// pl.dat has lost its model root and holds other versions of M and Q; the twin holds the originals.
void twin_disc(Disc& d) {
    d.files["pl.dat"] = disc_file(false, 0x52, 0x62);
    d.files["pl.usd"] = disc_file(true);
}
// The name "twice" is given to O, then to Q and M: a root anchor takes the first.
std::vector<std::uint8_t> repeated_roots_file() {
    ArchiveBuilder b;
    b.add(bytes_of({0x4D, 0, 0, 0}), 32);
    b.add(bytes_of({0x4E, 0, 0, 0}), 32);
    b.add(bytes_of({0x4F, 0, 0, 0}), 32);
    b.add(bytes_of({0x51, 0, 0, 0}), 32);
    b.root(kN, "once");
    b.root(kO, "twice");
    b.root(kQ, "twice");
    b.root(kM, "twice");
    return b.build();
}
std::string q_sha(Disc&) { return hash_text_of(disc_file(), kQ); }
std::string m_sha(Disc&) { return hash_text_of(disc_file(), kM); }

INSTANTIATE_TEST_SUITE_P(
    ResolveLinks, Locating,
    ::testing::Values(
        Outcome{"MissingFileWithoutTwin", [](Disc&) {}, [](Disc&) { return std::string("gls:pl.bin:model/"); },
                "could not read disc file pl.bin: not found on the disc", "", 0, {"pl.bin"}},
        Outcome{"MissingFileWhoseTwinLacksTheAsset", [](Disc& d) { d.files["pl.usd"] = disc_file(false, 0x51, 0x60); },
                [](Disc& d) { return "gls:pl.dat:model/:sha=" + m_sha(d); },
                "could not read disc file pl.dat: not found on the disc", "", 0, {"pl.dat", "pl.usd"}},
        Outcome{"NoStructAtOffsetTwinNotAnchored", [](Disc& d) {
                    d.files["pl.dat"] = disc_file();
                    d.files["pl.usd"] = disc_file();
                },
                [](Disc&) { return std::string("gls:pl.dat:0x24"); },
                "disc file pl.dat has no struct starting at file offset 0x24", "", 0, {"pl.dat", "pl.usd"}},
        Outcome{"RootGoneEverywhere", [](Disc& d) {
                    d.files["pl.dat"] = disc_file(false, 0x51, 0x60);
                    d.files["pl.usd"] = disc_file(false, 0x51, 0x61);
                },
                [](Disc& d) { return "gls:pl.dat:model/:sha=" + m_sha(d); },
                "link {s} does not resolve in the disc file: no root symbol model; the recorded asset is not in "
                "pl.dat or pl.usd"},
        Outcome{"HashDiffersUsesTheDiscVersion", plain_disc,
                [](Disc&) { return std::string("gls:pl.dat:0x60:sha=12345678"); }, "",
                "the asset on the disc differs from the recorded one (12345678 vs " + hash_text_of(disc_file(), kO) +
                    "); using the disc's version",
                0x4F},
        Outcome{"HashDiffersStrictFailsThoughTheAssetIsElsewhere", plain_disc,
                [](Disc& d) { return "gls:pl.dat:0x60:strict=1:sha=" + q_sha(d); },
                "linked asset {s} does not match its recorded hash (expected " + hash_text_of(disc_file(), kQ) +
                    ", found " + hash_text_of(disc_file(), kO) + ")"},
        Outcome{"AnchorGoneAssetFoundByHash", [](Disc& d) { d.files["pl.dat"] = disc_file(false); },
                [](Disc& d) { return "gls:pl.dat:model/:sha=" + m_sha(d); }, "",
                "no root symbol model; found the recorded asset at 0x20 in pl.dat", 0x4D},
        Outcome{"AnchorGoneSearchWithACutList", [](Disc& d) { d.files["pl.dat"] = disc_file(false); },
                [](Disc&) { return "gls:pl.dat:gone/:cut=8:sha=" + hash_text_of(disc_file(), kM, {8}); }, "",
                "no root symbol gone; found the recorded asset at 0x20 in pl.dat", 0x4D},
        Outcome{"AtIsTheFirstCandidateOfTheSearch", plain_disc,
                [](Disc& d) { return "gls:pl.dat:gone/:at=0xa0:sha=" + q_sha(d); }, "",
                "no root symbol gone; found the recorded asset at 0xa0 in pl.dat", 0x51},
        Outcome{"SearchTakesTheFirstMatch", plain_disc, [](Disc& d) { return "gls:pl.dat:gone/:sha=" + q_sha(d); },
                "", "no root symbol gone; found the recorded asset at 0x80 in pl.dat", 0x51},
        Outcome{"AtWithoutShaIsTheFallback", plain_disc, [](Disc&) { return std::string("gls:pl.dat:gone/:at=0x40"); },
                "", "no root symbol gone; used the fallback offset", 0x00},
        Outcome{"AnchorInTheNamedFileWinsOverTheTwin", twin_disc,
                [](Disc& d) { return "gls:pl.dat:spare/:sha=" + q_sha(d); }, "",
                "the asset on the disc differs from the recorded one (" + hash_text_of(disc_file(), kQ) + " vs " +
                    hash_text_of(disc_file(false, 0x52), kQ) + "); using the disc's version",
                0x52, {"pl.dat"}},
        Outcome{"TwinHoldsTheAnchorWithTheRecordedHash", twin_disc,
                [](Disc& d) { return "gls:pl.dat:model/4/0:sha=" + m_sha(d); }, "",
                "no root symbol model; found the recorded asset in pl.usd", 0x4D, {"pl.dat", "pl.usd"}},
        Outcome{"TwinSearchedByHash", [](Disc& d) {
                    d.files["pl.dat"] = disc_file(false, 0x52);
                    d.files["pl.usd"] = disc_file(false);
                },
                [](Disc& d) { return "gls:pl.dat:gone/:sha=" + q_sha(d); }, "",
                "no root symbol gone; found the recorded asset in pl.usd", 0x51},
        Outcome{"TwinAnchorDiffersButIsUsed", [](Disc& d) {
                    d.files["pl.usd"] = disc_file(true, 0x53);
                },
                [](Disc&) { return std::string("gls:pl.dat:spare/:sha=00000000"); }, "",
                "pl.dat could not be read (not found on the disc); used the same asset of pl.usd, which differs "
                "from the recorded one",
                0x53},
        Outcome{"TwinAnchorWithoutSha", [](Disc& d) { d.files["pl.usd"] = disc_file(); },
                [](Disc&) { return std::string("gls:pl.dat:model/"); }, "",
                "pl.dat could not be read (not found on the disc); used the same asset of pl.usd, which differs "
                "from the recorded one",
                0x4D},
        Outcome{"TwinAnchorDiffersStrict", [](Disc& d) { d.files["pl.usd"] = disc_file(true, 0x53); },
                [](Disc&) { return std::string("gls:pl.dat:spare/:sha=00000000:strict=1"); },
                "could not read disc file pl.dat: not found on the disc"},
        Outcome{"UpperCaseExtensionHasNoTwin", [](Disc& d) { d.files["pl.usd"] = disc_file(); },
                [](Disc&) { return std::string("gls:pl.DAT:model/"); },
                "could not read disc file pl.DAT: not found on the disc", "", 0, {"pl.DAT"}},
        Outcome{"LongExtensionHasNoTwin", [](Disc&) {}, [](Disc&) { return std::string("gls:pl.datx:model/"); },
                "could not read disc file pl.datx: not found on the disc", "", 0, {"pl.datx"}},
        Outcome{"NoDotHasNoTwin", [](Disc&) {}, [](Disc&) { return std::string("gls:usd:model/"); },
                "could not read disc file usd: not found on the disc", "", 0, {"usd"}},
        Outcome{"UnparseableDiscFile", [](Disc& d) { d.files["pl.bin"] = std::vector<std::uint8_t>(31); },
                [](Disc&) { return std::string("gls:pl.bin:model/"); },
                "could not read disc file pl.bin: archive is truncated: needed 32 bytes, have 31"},
        Outcome{"RepeatedRootNameLeadsToItsFirstRoot", [](Disc& d) { d.files["pl.dat"] = repeated_roots_file(); },
                [](Disc&) { return std::string("gls:pl.dat:twice/"); }, "", "", 0x4F},
        Outcome{"RepeatedRootNameInTheTwin", [](Disc& d) { d.files["pl.usd"] = repeated_roots_file(); },
                [](Disc&) { return std::string("gls:pl.dat:twice/"); }, "",
                "pl.dat could not be read (not found on the disc); used the same asset of pl.usd, which differs "
                "from the recorded one",
                0x4F},
        Outcome{"MalformedSymbol", plain_disc, [](Disc&) { return std::string("gls:pl.dat:model/:bad"); },
                "malformed link symbol {s}: unknown option bad", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveLinks, StopsWhenTheLinkedFileWouldOutgrowItsLimit) {
    Disc disc;
    disc.files["pl.dat"] = disc_file();
    const auto game = game_file({{"gls:pl.dat:model/", {4}}});
    const auto archive = Archive::parse(game);
    const auto unlimited = resolve_links(*archive, disc.reader());
    ASSERT_TRUE(unlimited);
    const std::size_t size = unlimited->archive.write()->size();
    const auto limited = resolve_links(*archive, disc.reader(), size - 1);
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().as<archive_error::TooLarge>(), nullptr) << limited.error().display();
    EXPECT_TRUE(resolve_links(*archive, disc.reader(), size));
}

// A ring of 1000 16-byte structs, each pointing at the next through both field 8 and field c
// (root "ring"), followed by one 8-byte struct (root "asset", the asset that searches find last).
constexpr std::uint32_t kRing = 1000;
std::vector<std::uint8_t> ring_file() {
    ArchiveBuilder b;
    for (std::uint32_t i = 0; i < kRing; ++i)
        b.add(bytes_of({0x52, static_cast<int>(i >> 8), static_cast<int>(i & 0xFF), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0}),
              16);
    for (std::uint32_t i = 0; i < kRing; ++i) {
        b.pointer(16 * i + 8, 16 * ((i + 1) % kRing));
        b.pointer(16 * i + 12, 16 * ((i + 1) % kRing));
    }
    b.root(b.add(bytes_of({0xA5, 0xA5, 0xA5, 0xA5, 0x5A, 0x5A, 0x5A, 0x5A}), 16), "asset");
    b.root(0, "ring");
    return b.build();
}

struct Budgeted {
    const char* name;
    std::vector<std::string> symbols;
    bool over_limit;
};

void PrintTo(const Budgeted& c, std::ostream* os) { *os << c.name; }

class WorkLimits : public ::testing::TestWithParam<Budgeted> {};

constexpr std::uint64_t kSmallLimit = 20'000;

// Each kind of work is paid from one budget per call: the same links stay under the limit when
// fewer of them (or shorter hops) are asked for.
TEST_P(WorkLimits, StopTheCallOnceSpent) {
    const Budgeted& c = GetParam();
    Disc disc;
    disc.files["ring.dat"] = ring_file();
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> links;
    for (std::size_t i = 0; i < c.symbols.size(); ++i) links.push_back({c.symbols[i], {static_cast<std::uint32_t>(4 + 4 * i)}});
    const auto game = Archive::parse(game_file(links));
    ASSERT_TRUE(game);
    const auto linked = resolve_links(*game, disc.reader(), Archive::kMaxFileSize, kSmallLimit);
    if (c.over_limit) {
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().display(), "resolving the links would visit more than 20000 structs and pointers (or copy "
                                            "and hash more than 640000 bytes)");
    } else {
        EXPECT_TRUE(linked) << linked.error().display();
    }
    EXPECT_EQ(disc.reads, std::vector<std::string>{"ring.dat"});
}

std::vector<std::string> times(std::size_t n, const std::string& symbol) { return std::vector<std::string>(n, symbol); }

std::string asset_search() {
    const std::vector<std::uint32_t> cut{8};
    return "gls:ring.dat:gone/:cut=8:sha=" + hash_text_of(ring_file(), 16 * kRing, cut);
}

std::string alternating_hops(std::size_t runs) {
    std::string symbol = "gls:ring.dat:ring/";
    for (std::size_t i = 0; i < runs; ++i) symbol += i % 2 == 0 ? "8*99999/" : "c*99999/";
    return symbol;
}

INSTANTIATE_TEST_SUITE_P(
    ResolveLinks, WorkLimits,
    ::testing::Values(Budgeted{"HopsAroundACycle", {alternating_hops(20)}, true},
                      Budgeted{"FewHopsAroundACycle", {alternating_hops(2)}, false},
                      Budgeted{"SearchesOfAWholeFile", times(10, asset_search()), true},
                      Budgeted{"OneSearch", times(1, asset_search()), false},
                      Budgeted{"CopiesOfALargeSubtree", times(10, "gls:ring.dat:ring/"), true},
                      Budgeted{"TwoCopies", times(2, "gls:ring.dat:ring/"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Links that each copy or hash one large struct of the disc: the bytes are paid from the work
// budget, so 300 links to one 16 MiB struct (4.8 GB of copies or of hashing) stop after about
// 256 MiB, while a few such links still go through. A link whose anchor is gone hashes the large
// struct at its fallback offset, or every struct under its cut, before it copies the small struct
// it finds by its hash.
TEST(ResolveLinks, LinksToALargeStructArePaidByTheirBytes) {
    Disc disc;
    ArchiveBuilder big;
    big.root(big.add(std::vector<std::uint8_t>(std::size_t{16} << 20, 0x42)), "big");
    const std::uint32_t small = big.add(bytes_of({1, 2, 3, 4}));
    big.root(small, "small");
    disc.files["big.dat"] = big.build();
    const std::string small_sha = hash_text_of(disc.files["big.dat"], small);
    const std::string small_cut_sha = hash_text_of(disc.files["big.dat"], small, {0});
    // The anchor's own asset copied; the struct at the fallback offset hashed and found to differ;
    // every struct hashed again under a cut while the asset is searched for.
    const std::pair<const char*, std::string> kinds[] = {
        {"copies", "gls:big.dat:big/"},
        {"hashes at the fallback offset", "gls:big.dat:gone/:at=0x20:sha=" + small_sha},
        {"hashes under a cut", "gls:big.dat:gone/:cut=0:sha=" + small_cut_sha}};
    for (const auto& [kind, link] : kinds) {
        for (const std::uint32_t links : {4U, 300U}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(links));
            disc.reads.clear();
            ArchiveBuilder g;
            g.root(g.add_zeros(4 * links), "game_root");
            for (std::uint32_t i = 0; i < links; ++i) g.reference(link, {4 * i});
            const auto game = Archive::parse(g.build());
            ASSERT_TRUE(game);
            // The format would allow 4 GiB; 512 MiB keeps this test's memory small even without the budget.
            const auto linked = resolve_links(*game, disc.reader(), std::uint64_t{512} << 20);
            // Checked without ASSERT so that every kind is tried.
            if (links == 4) {
                EXPECT_TRUE(linked) << linked.error().display();
                if (linked) {
                    EXPECT_EQ(linked->archive.structs.size(), 1U + links);
                }
            } else {
                EXPECT_FALSE(linked) << "resolved";
                if (!linked) {
                    EXPECT_NE(linked.error().as<archive_error::WorkLimit>(), nullptr) << linked.error().display();
                    EXPECT_EQ(linked.error().display(),
                              "resolving the links would visit more than 8388608 structs and pointers (or copy and "
                              "hash more than 268435456 bytes)");
                }
            }
            EXPECT_EQ(disc.reads, (std::vector<std::string>{"big.dat"}));
        }
    }
}

// Each disc file loaded is paid by its bytes: links that each read another large file stop once
// the files read exceed the budget, even though each copies only a small struct.
TEST(ResolveLinks, DiscFilesLoadedArePaidByTheirBytes) {
    Disc disc;
    ArchiveBuilder big;
    big.add(std::vector<std::uint8_t>(std::size_t{16} << 20, 0x42));
    big.root(big.add(bytes_of({1, 2, 3, 4})), "small");
    const auto bytes = big.build();
    for (const std::uint32_t files : {4U, 17U}) {
        SCOPED_TRACE(files);
        ArchiveBuilder g;
        g.root(g.add_zeros(4 * files), "game_root");
        for (std::uint32_t i = 0; i < files; ++i) {
            const std::string name = "big" + std::to_string(i) + ".dat";
            disc.files[name] = bytes;
            g.reference("gls:" + name + ":small/", {4 * i});
        }
        const auto game = Archive::parse(g.build());
        ASSERT_TRUE(game);
        const auto linked = resolve_links(*game, disc.reader());
        if (files == 4) {
            EXPECT_TRUE(linked) << linked.error().display();
        } else {
            ASSERT_FALSE(linked) << "resolved";
            EXPECT_NE(linked.error().as<archive_error::WorkLimit>(), nullptr) << linked.error().display();
        }
    }
}

// A disc file of `count` roots named root_0000000, root_0000001, ...: all name one struct but the
// last, which names its own (first byte 0xE1).
std::vector<std::uint8_t> many_roots_file(std::uint32_t count) {
    ArchiveBuilder b;
    const std::uint32_t shared = b.add(bytes_of({0xE0, 0, 0, 0}));
    const std::uint32_t last = b.add(bytes_of({0xE1, 0, 0, 0}));
    b.roots.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) b.root(i + 1 == count ? last : shared, fmt::format("root_{:07}", i));
    return b.build();
}

struct ManyRoots {
    const char* name;
    std::uint32_t links;
    std::uint64_t work_limit;
    bool resolves;
};

void PrintTo(const ManyRoots& c, std::ostream* os) { *os << c.name; }

class LinksToManyRoots : public ::testing::TestWithParam<ManyRoots> {};

// Links that all name the last of 200,000 roots. Loading the file costs about 130,000 units (its
// 4 MB) and the roots' index at least one unit per root, paid once: a limit of 250,000 stops the
// call even with few links, since a huge root table is work too. Once the index stands, each
// link's lookup costs a few units whatever the number of roots, so 20,000 links fit well inside
// 1,000,000 (a search of the whole table per link would be 4 * 10^9 name comparisons).
TEST_P(LinksToManyRoots, PayTheIndexOnceAndLittlePerLink) {
    const ManyRoots& c = GetParam();
    static const std::vector<std::uint8_t> file = many_roots_file(200'000);
    Disc disc;
    disc.files["many.dat"] = file;
    ArchiveBuilder g;
    g.root(g.add_zeros(4 * std::size_t{c.links}), "game_root");
    for (std::uint32_t i = 0; i < c.links; ++i) g.reference("gls:many.dat:root_0199999/", {4 * i});
    const auto game = Archive::parse(g.build());
    ASSERT_TRUE(game);
    const auto linked = resolve_links(*game, disc.reader(), Archive::kMaxFileSize, c.work_limit);
    if (c.resolves) {
        ASSERT_TRUE(linked) << linked.error().display();
        const auto written = linked->archive.write();
        ASSERT_TRUE(written);
        EXPECT_EQ(target_bytes(*written, 0, 1)[0], 0xE1);
        EXPECT_EQ(target_bytes(*written, 4 * (c.links - 1), 1)[0], 0xE1);
    } else {
        ASSERT_FALSE(linked) << "resolved";
        EXPECT_NE(linked.error().as<archive_error::WorkLimit>(), nullptr) << linked.error().display();
    }
    EXPECT_EQ(disc.reads, std::vector<std::string>{"many.dat"});
}

INSTANTIATE_TEST_SUITE_P(ResolveLinks, LinksToManyRoots,
                         ::testing::Values(ManyRoots{"IndexOverTheLimit", 1'000, 250'000, false},
                                           ManyRoots{"ManyLinksWithinTheLimit", 20'000, 1'000'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using common::testing::colliding_names;

// The unkeyed hash the crafted names share, for indexes that must collide whatever the key.
std::uint64_t standard_hash(std::string_view name) noexcept { return common::testing::standard_string_hash(name); }

// A disc file whose roots are the names given, all naming struct 0x5A, and then one root "model"
// naming struct 0xA5.
std::vector<std::uint8_t> roots_file(const std::vector<std::string>& names) {
    ArchiveBuilder b;
    const std::uint32_t shared = b.add(bytes_of({0x5A, 0, 0, 0}));
    b.roots.reserve(names.size() + 1);
    for (const std::string& name : names) b.root(shared, name);
    b.root(b.add(bytes_of({0xA5, 0, 0, 0})), "model");
    return b.build();
}

// 16,384 roots whose names share one value of the standard string hash: under that hash they would
// take 134 million probes to index (187,000 such names held the caller for minutes). The index's
// own hash is keyed per process, so through the resolver they index in one pass and resolve like
// as many ordinary names.
TEST(ResolveLinks, RootNamesCraftedForTheStandardHashResolveLikeOthers) {
    constexpr std::size_t kRoots = 16'384;
    std::vector<std::string> distinct;
    for (std::size_t i = 0; i < kRoots; ++i) distinct.push_back(fmt::format("root_{:011}", i));
    const struct {
        const char* kind;
        std::vector<std::string> names;
    } cases[] = {{"crafted", colliding_names(kRoots)}, {"distinct", distinct}};
    const auto game = Archive::parse(game_file({{"gls:flood.dat:model/", {4}}}));
    ASSERT_TRUE(game);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Disc disc;
        disc.files["flood.dat"] = roots_file(c.names);
        const auto linked = resolve_links(*game, disc.reader());
        ASSERT_TRUE(linked) << linked.error().display();
        EXPECT_EQ(target_bytes(*linked->archive.write(), 4, 1)[0], 0xA5);
    }
}

// Names that share a slot all the same (here under the unkeyed hash they were crafted for) pay
// for every probe: indexing 16,384 of them ends in the default work limit after its 8.4 million
// units, where the keyed index of the same names spends a few per name.
TEST(RootIndex, NamesThatCollideEndInTheWorkLimit) {
    const auto names = colliding_names(16'384);
    ASSERT_TRUE(std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return standard_hash(name) == standard_hash(names[0]);
    })) << "the standard hash is no longer the one these names were crafted for";
    const auto archive = Archive::parse(roots_file(names));
    ASSERT_TRUE(archive);
    const struct {
        const char* kind;
        RootIndex::NameHash hash;
        bool ends_in_the_limit;
    } cases[] = {{"unkeyed", &standard_hash, true}, {"keyed", &common::keyed_hash, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        WorkBudget budget;
        const RootIndex index(*archive, budget, c.hash);
        EXPECT_EQ(budget.spent(), c.ends_in_the_limit);
        if (!c.ends_in_the_limit) EXPECT_EQ(index.find(*archive, "model", budget), names.size());
    }
}

// A lookup pays each slot it passes as well: in an index of 4,096 colliding names (built without
// a limit), a name of that hash that is not there passes all 4,096 and stops at a budget of 1,000,
// while the first of them and an ordinary name are found within it.
TEST(RootIndex, ALookupPaysEverySlotItPasses) {
    auto names = colliding_names(4'097);
    const std::string absent = names.back();
    names.pop_back();
    const auto archive = Archive::parse(roots_file(names));
    ASSERT_TRUE(archive);
    WorkBudget unlimited(std::numeric_limits<std::uint64_t>::max());
    const RootIndex index(*archive, unlimited, &standard_hash);
    ASSERT_FALSE(unlimited.spent());
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {names.front(), 0}, {"model", names.size()}, {absent, std::nullopt}};
    for (const auto& [name, expected] : cases) {
        WorkBudget budget(1'000);
        EXPECT_EQ(index.find(*archive, name, budget), expected);
        EXPECT_EQ(budget.spent(), !expected.has_value()) << name;
    }
}

}  // namespace
}  // namespace hsd
