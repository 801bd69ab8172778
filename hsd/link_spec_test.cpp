// Link symbols: the grammar, the options and the exact reasons of malformed symbols.

#include "hsd/link_spec.h"

#include <gtest/gtest.h>

#include <limits>

namespace hsd {
namespace {

// One refused symbol and the exact reason it must produce.
struct Malformed {
    const char* symbol;
    std::string reason;
};

class MalformedSymbols : public ::testing::TestWithParam<Malformed> {};

// Besides the reason, the error must be a MalformedLink holding the whole input, and display()
// must join the two as "malformed link symbol <symbol>: <reason>".
TEST_P(MalformedSymbols, FailWithTheirReason) {
    const auto spec = LinkSpec::parse(GetParam().symbol);
    ASSERT_FALSE(spec) << GetParam().symbol;
    const auto* e = spec.error().as<archive_error::MalformedLink>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->symbol, GetParam().symbol);
    EXPECT_EQ(e->reason, GetParam().reason);
    EXPECT_EQ(spec.error().display(), std::string("malformed link symbol ") + GetParam().symbol + ": " + GetParam().reason);
}

// Several reasons end in empty text: "gls:a.dat:" hands an empty anchor to parse_hex_u32, "cut=8,"
// leaves an empty last piece, and "gls:a.dat:40:" gives an empty option without '='. "1f" is 31,
// one short of 32, and "sha=ABCDEF0" has only seven digits.
INSTANTIATE_TEST_SUITE_P(
    LinkSpec, MalformedSymbols,
    ::testing::Values(Malformed{"gl", "missing gls: prefix"}, Malformed{"GLS:a.dat:40", "missing gls: prefix"},
                      Malformed{"gls:", "missing file name"}, Malformed{"gls::40", "missing file name"},
                      Malformed{"gls:a.dat", "missing anchor"}, Malformed{"gls:a.dat:", "bad number "},
                      Malformed{"gls:a.dat:1f", "offset is inside the header"},
                      Malformed{"gls:a.dat:/10", "missing root symbol"},
                      Malformed{"gls:a.dat:root/zz*q", "bad repeat count q"},
                      Malformed{"gls:a.dat:root/8*", "bad repeat count "},
                      Malformed{"gls:a.dat:root/8*+", "bad repeat count +"},
                      Malformed{"gls:a.dat:root/8*-1", "bad repeat count -1"},
                      Malformed{"gls:a.dat:root/8*18446744073709551616", "bad repeat count 18446744073709551616"},
                      Malformed{"gls:a.dat:root/zz", "bad number zz"},
                      Malformed{"gls:a.dat:root/0x", "bad number 0x"},
                      Malformed{"gls:a.dat:100000000", "bad number 100000000"},
                      Malformed{"gls:a.dat:-40", "bad number -40"},
                      Malformed{"gls:a.dat:0x+", "bad number 0x+"},
                      Malformed{"gls:a.dat:++40", "bad number ++40"},
                      Malformed{"gls:a.dat:40:sha=ABCDEF0", "unknown option sha=ABCDEF0"},
                      Malformed{"gls:a.dat:40:sha=abcdefgh", "unknown option sha=abcdefgh"},
                      Malformed{"gls:a.dat:40:cut=8,", "bad number "},
                      Malformed{"gls:a.dat:40:cut=", "bad number "},
                      Malformed{"gls:a.dat:40:strict=true", "unknown option strict=true"},
                      Malformed{"gls:a.dat:40:extra", "unknown option extra"},
                      Malformed{"gls:a.dat:40:size=4", "unknown option size=4"},
                      Malformed{"gls:a.dat:40:at=10", "at offset is inside the header"},
                      Malformed{"gls:a.dat:40:", "unknown option "},
                      // The first failure wins.
                      Malformed{"gls:a.dat:40:extra:at=10", "unknown option extra"}));

// Expands each run into count copies of its field so that cases can list hops flat. It loops count
// times, so it suits only small counts.
std::vector<std::uint32_t> expanded(const RootAnchor& anchor) {
    std::vector<std::uint32_t> hops;
    for (const Hop& hop : anchor.hops)
        for (std::uint64_t i = 0; i < hop.count; ++i) hops.push_back(hop.field);
    return hops;
}

TEST(LinkSpecParse, AnchorsAndHops) {
    struct Case {
        const char* symbol;
        std::optional<std::uint32_t> file_offset;
        std::string root;
        std::vector<std::uint32_t> hops;
    };
    // "8*3//C" skips the empty piece and reads C as 12. "4/4*+2/" merges the runs of 4 into one
    // run of 3. "root/8*0" drops its only run, and "000000010a" shows that leading zeros are
    // accepted.
    const Case cases[] = {
        {"gls:a.dat:0x20", 32, "", {}},
        {"gls:a.dat:000000010a", 0x10a, "", {}},
        {"gls:a.dat:root/", std::nullopt, "root", {}},
        {"gls:a.dat:root/8*3//C", std::nullopt, "root", {8, 8, 8, 12}},
        {"gls:a.dat:root/8*0", std::nullopt, "root", {}},
        {"gls:a.dat:root/0x+1f", std::nullopt, "root", {31}},
        {"gls:a.dat:root/4/4*+2/", std::nullopt, "root", {4, 4, 4}},
        {"gls:dir/a b.dat:root:x/10", std::nullopt, "", {}},  // ':' splits: "root:x/10" is not one anchor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto spec = LinkSpec::parse(c.symbol);
        // The split at ':' gives file "dir/a b.dat", anchor "root" and option "x/10". Without a
        // '/', "root" is read as a hex offset and fails before the option is reached, so a file
        // name may hold '/' and a space.
        if (std::string_view(c.symbol).starts_with("gls:dir/")) {
            ASSERT_FALSE(spec);
            EXPECT_EQ(spec.error().as<archive_error::MalformedLink>()->reason, "bad number root");
            continue;
        }
        ASSERT_TRUE(spec) << spec.error().display();
        EXPECT_EQ(spec->file, "a.dat");
        if (c.file_offset) {
            ASSERT_TRUE(std::holds_alternative<FileOffsetAnchor>(spec->anchor));
            EXPECT_EQ(std::get<FileOffsetAnchor>(spec->anchor).offset, *c.file_offset);
        } else {
            ASSERT_TRUE(std::holds_alternative<RootAnchor>(spec->anchor));
            EXPECT_EQ(std::get<RootAnchor>(spec->anchor).symbol, c.root);
            EXPECT_EQ(expanded(std::get<RootAnchor>(spec->anchor)), c.hops);
        }
    }
}

// The runs are read directly, since expanded() would loop 2^64 - 1 times. 2^64 - 1 plus 5 does not
// fit, so the second 8*5 stays a run of its own.
TEST(LinkSpecParse, AHugeRepeatCountIsKeptAsACount) {
    const auto spec = LinkSpec::parse("gls:a.dat:root/8*18446744073709551615/8*5");
    ASSERT_TRUE(spec);
    const auto& hops = std::get<RootAnchor>(spec->anchor).hops;
    ASSERT_EQ(hops.size(), 2u);  // adjacent runs of one field merge only while the sum fits
    EXPECT_EQ(hops[0].count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(hops[1].count, 5u);
}

// Both cut options add to one list in order: 8, 0x10 and 0x14. The uppercase sha is stored
// lowercase. Of at=0x80 and at=60 the later wins, read as hex 0x60.
TEST(LinkSpecParse, Options) {
    const auto spec = LinkSpec::parse("gls:a.dat:40:cut=8,10:sha=ABCDEF01:cut=14:at=0x80:at=60:strict=1");
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_EQ(spec->cut, (std::vector<std::uint32_t>{8, 16, 20}));
    EXPECT_EQ(spec->sha, "abcdef01");
    EXPECT_EQ(spec->at, 0x60u);
    EXPECT_TRUE(spec->strict);

    // Without options, every optional field keeps its default.
    const auto plain = LinkSpec::parse("gls:a.dat:40");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->cut.empty());
    EXPECT_FALSE(plain->sha);
    EXPECT_FALSE(plain->at);
    EXPECT_FALSE(plain->strict);
}

TEST(LinkSymbols, PrefixTestAndHexHelpers) {
    // "gls:" alone counts as a link symbol, though parse refuses it for its missing file name. The
    // prefix test is case-sensitive.
    EXPECT_TRUE(is_link_symbol("gls:"));
    EXPECT_FALSE(is_link_symbol("gls"));
    EXPECT_FALSE(is_link_symbol("Gls:a"));
    EXPECT_FALSE(is_link_symbol("scene_data"));

    EXPECT_EQ(parse_hex_u32("ffffffff"), 0xFFFFFFFFu);
    // "0X+0" uses both optional prefixes. "000000010" has nine digits, but its value fits in 32
    // bits.
    EXPECT_EQ(parse_hex_u32("0X+0"), 0u);
    EXPECT_EQ(parse_hex_u32("000000010"), 16u);
    EXPECT_EQ(parse_hex_u32("0x"), std::unexpected(std::string("bad number 0x")));
    EXPECT_EQ(parse_hex_u32("+"), std::unexpected(std::string("bad number +")));
    EXPECT_EQ(parse_hex_u32(""), std::unexpected(std::string("bad number ")));

    // has_non_hex_digit knows no "0x" prefix, so the 'x' of "0x1" counts, and an empty text has no
    // such digit.
    EXPECT_FALSE(has_non_hex_digit("09afAF"));
    EXPECT_TRUE(has_non_hex_digit("0x1"));
    EXPECT_FALSE(has_non_hex_digit(""));
}

}  // namespace
}  // namespace hsd
