// Structural hash: digests checked against sha1sum over hash input assembled by hand, cycles,
// the memo of one hasher, cut lists.

#include "hsd/hash.h"
#include "hsd/sha1.h"

#include <gtest/gtest.h>

#include "testing/fakehost/child_process.h"

namespace hsd {
namespace {

// sha1sum of `input`, as raw digest bytes.
Digest sha1sum(const std::vector<std::uint8_t>& input) {
    // Runs the external sha1sum program with `input` on stdin. Its output begins with 40 hex
    // digits.
    const auto run = fakehost::run_program({"sha1sum"}, std::string(input.begin(), input.end()));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    Digest digest{};
    // Each pair of hex digits becomes one byte of the 20-byte digest.
    for (std::size_t i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(std::stoi(run.stdout_text.substr(2 * i, 2), nullptr, 16));
    return digest;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Most significant byte first, matching the field records in the hash input. For example, be32(4)
// gives {0,0,0,4}.
std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::vector<std::uint8_t> raw(const Digest& d) { return {d.begin(), d.end()}; }

struct Made {
    std::vector<std::uint8_t> bytes;
    std::vector<StructPointer> pointers;
};

Made make(std::vector<std::uint8_t> bytes, std::vector<StructPointer> pointers = {}) {
    return Made{std::move(bytes), std::move(pointers)};
}

void add(Archive& archive, Made made) { archive.add_struct(made.bytes, std::move(made.pointers), 0, 0); }

// Structs get indexes in the order listed, starting at 0.
Archive archive_of(std::initializer_list<Made> structs) {
    Archive archive;
    for (const Made& made : structs) add(archive, made);
    return archive;
}

// Struct 0 trims to {1,2}. Struct 1 is all zeros and struct 2 is empty, so both hash as empty
// input.
TEST(StructuralHash, PlainStructsAgainstSha1sum) {
    const Archive archive = archive_of({make({1, 2, 0, 0}), make({0, 0, 0}), make({})});
    EXPECT_EQ(structural_hash(archive, 0), sha1sum({1, 2}));
    EXPECT_EQ(structural_hash(archive, 1), sha1sum({}));
    EXPECT_EQ(structural_hash(archive, 2), sha1sum({}));
    EXPECT_EQ(CYCLE_DIGEST(), sha1sum({'c', 'y', 'c', 'l', 'e'}));
}

TEST(StructuralHash, ChildrenInFieldOrderAfterTheTrimmedBytes) {
    // Pointer list out of field order; trailing pointer fields are zero and trimmed.
    const Archive archive = archive_of({make({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{2, 8}, {1, 4}}), make({5}), make({6, 6})});
    const Digest expected = sha1sum(concat({{7}, be32(4), raw(sha1sum({5})), be32(8), raw(sha1sum({6, 6}))}));
    EXPECT_EQ(structural_hash(archive, 0), expected);
    EXPECT_EQ(subtree_hash_text(archive, 0, {}), digest_hex(expected, 4));

    // The same pairs in the other order, and extra trailing zeros, hash alike.
    Archive other = archive;
    // The pairs are now listed in field order, and `longer` pads the bytes out to 40 with zeros.
    // Neither change should alter the digest.
    other.set_pointers(0, std::vector<StructPointer>{{1, 4}, {2, 8}});
    std::vector<std::uint8_t> longer(other.struct_bytes(0).begin(), other.struct_bytes(0).end());
    longer.resize(40);
    other.set_struct_bytes(0, longer);
    EXPECT_EQ(structural_hash(other, 0), expected);
}

TEST(StructuralHash, SelfPointerUsesTheCycleDigest) {
    // Struct 0 points to itself at field 4, so while hashing it the target is still on the chain.
    const Archive archive = archive_of({make({3, 0, 0, 0, 0, 0, 0, 0}, {{0, 4}})});
    EXPECT_EQ(structural_hash(archive, 0), sha1sum(concat({{3}, be32(4), raw(CYCLE_DIGEST())})));
}

TEST(StructuralHash, ACycleMemberKeepsWhatTheFirstWalkComputed) {
    // A (0) and B (1) point at each other. hash(0) enters A and then B. B's pointer to A meets a
    // visiting struct, so B's digest ends with CYCLE_DIGEST, and A's digest is built on that.
    const Archive archive = archive_of({make({0xA, 0, 0, 0, 0}, {{1, 4}}), make({0xB, 0, 0, 0, 0}, {{0, 4}})});
    const Digest b_on_chain = sha1sum(concat({{0xB}, be32(4), raw(CYCLE_DIGEST())}));
    const Digest a_from_a = sha1sum(concat({{0xA}, be32(4), raw(b_on_chain)}));
    StructHasher hasher(archive);
    EXPECT_EQ(hasher.hash(0), a_from_a);
    // The same hasher returns B's memoized digest from the walk that started at A, not a fresh
    // digest.
    EXPECT_EQ(hasher.hash(1), b_on_chain);
    // Started at B, B's child A is hashed with B on the chain instead.
    const Digest a_on_chain = sha1sum(concat({{0xA}, be32(4), raw(CYCLE_DIGEST())}));
    EXPECT_EQ(structural_hash(archive, 1), sha1sum(concat({{0xB}, be32(4), raw(a_on_chain)})));
    // A dense memo gives the same as a sparse one.
    StructHasher dense(archive, StructHasher::Memo::Dense);
    EXPECT_EQ(dense.hash(0), a_from_a);
    EXPECT_EQ(dense.hash(1), b_on_chain);
}

TEST(StructuralHash, CutListsLeaveFieldsOut) {
    // Struct 0 points to struct 1 at field 4 and to struct 2 at field 0. Cutting field 4 leaves
    // only {3} behind field 0.
    const Archive archive = archive_of({make({1, 0, 0, 0, 0, 0, 0, 0, 0}, {{1, 4}, {2, 0}}), make({2}), make({3})});
    const std::vector<std::uint32_t> cut_four{4};
    const std::vector<std::uint32_t> not_a_pointer{8};
    const Digest without_four = sha1sum(concat({{1}, be32(0), raw(sha1sum({3}))}));
    EXPECT_EQ(subtree_hash_text(archive, 0, cut_four), digest_hex(without_four, 4));
    // A cut field that matches no pointer changes nothing.
    EXPECT_EQ(subtree_hash_text(archive, 0, not_a_pointer), subtree_hash_text(archive, 0, {}));

    std::vector<Digest> table;
    for (std::uint64_t i = 0; i < archive.structs.size(); ++i) table.push_back(structural_hash(archive, i));
    EXPECT_EQ(cut_digest(archive, 0, cut_four, table), without_four);
    // With an empty cut and a table of structural digests, this acyclic archive gives the same
    // result as the walk.
    EXPECT_EQ(cut_digest(archive, 0, {}, table), structural_hash(archive, 0));
}

TEST(StructuralHash, DeepChainsNeedNoCallStack) {
    Archive archive;
    // A recursive walk would need one call frame per struct, 200,000 deep.
    constexpr std::uint64_t kDepth = 200'000;
    for (std::uint64_t i = 0; i < kDepth; ++i) {
        std::vector<StructPointer> next;
        if (i + 1 < kDepth) next.push_back({i + 1, 4});
        // `i | 1` makes the first byte nonzero, so trimming always leaves exactly one byte.
        add(archive, make({static_cast<std::uint8_t>(i | 1), 0, 0, 0, 0, 0, 0, 0}, std::move(next)));
    }
    const Digest last = sha1sum({static_cast<std::uint8_t>((kDepth - 1) | 1)});
    StructHasher hasher(archive, StructHasher::Memo::Dense);
    (void)hasher.hash(0);
    // After hash(0), the last struct is already memoized in the dense slots.
    EXPECT_EQ(hasher.hash(kDepth - 1), last);
    EXPECT_EQ(structural_hash(archive, kDepth - 1), last);
}

// Lengths of own bytes and numbers of children around SHA-1's block and padding boundaries (55/56
// bytes left in the last block, whole blocks of own bytes, more children than one batch holds).
TEST(StructuralHash, InputsAroundBlockBoundariesAgainstSha1sum) {
    constexpr std::size_t kLeaves = 20;
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0},  {55, 0},  {56, 0},  {63, 0},  {64, 0}, {64, 1}, {100, 1}, {119, 0}, {120, 0},
        {31, 1}, {32, 1},  {40, 1},  {10, 8},  {10, 9}, {70, 9}, {0, 20},  {130, 20}, {128, 3},
    };
    Archive archive;
    std::vector<Digest> leaf;
    for (std::size_t j = 0; j < kLeaves; ++j) {
        add(archive, make({static_cast<std::uint8_t>(j + 1)}));
        leaf.push_back(sha1sum({static_cast<std::uint8_t>(j + 1)}));
    }
    for (const auto& [own, children] : cases) {
        SCOPED_TRACE(::testing::Message() << own << " bytes, " << children << " children");
        // The own bytes run k % 251 + 1, so they are never zero. The zero pointer slots after them
        // are trimmed, so the input begins with exactly `own` bytes.
        std::vector<std::uint8_t> bytes(own + 4 * children, 0);
        for (std::size_t k = 0; k < own; ++k) bytes[k] = static_cast<std::uint8_t>(k % 251 + 1);
        // Listed against field order, so that the hasher sorts them.
        std::vector<StructPointer> pointers;
        // Pushed in descending field order, so any case with two or more children takes the
        // sorting path.
        for (std::size_t j = children; j-- > 0;) pointers.push_back({j, static_cast<std::uint32_t>(own + 4 * j)});
        add(archive, make(bytes, pointers));
        std::vector<std::uint8_t> input(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(own));
        for (std::size_t j = 0; j < children; ++j) input = concat({input, be32(static_cast<std::uint32_t>(own + 4 * j)), raw(leaf[j])});
        const Digest expected = sha1sum(input);
        const std::uint64_t index = archive.structs.size() - 1;
        EXPECT_EQ(structural_hash(archive, index), expected);
        // A new dense hasher is built for each case, because the archive grows by one struct per
        // case.
        StructHasher dense(archive, StructHasher::Memo::Dense);
        EXPECT_EQ(dense.hash(index), expected);
    }
}

// One SHA-1 object serves many digests: a restart drops whatever an unfinished one left behind.
TEST(Sha1, AResetStartsAfreshAfterAnUnfinishedDigest) {
    Sha1 sha;
    const std::vector<std::uint8_t> partial(100, 7);
    // Writes 100 bytes, more than one 64-byte block, before the reset.
    sha.update(partial);
    sha.reset();
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    sha.update(bytes);
    EXPECT_EQ(sha.finish(), sha1sum(bytes));
    sha.reset();
    // After a finish, a reset and a new input give that input's plain digest.
    sha.update(partial);
    EXPECT_EQ(sha.finish(), sha1sum(partial));
}

}  // namespace
}  // namespace hsd
