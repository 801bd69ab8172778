/*
 * Checks the practice bundle's reading and the install decision. parse_bundle is tried on both
 * JSON forms, extra and duplicate fields, wrong types, trailing text and a byte order mark;
 * read_bundle on a missing file; bundle_needs on exact label matching and on programs that are
 * folders or dangling links; and bundle_log_text on quoting.
 */
#include "launcher/src/install/bundle.h"

#include <gtest/gtest.h>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer {
namespace {

using namespace testing;

TEST(ParseBundle, ObjectAndArrayForms) {
    struct Case {
        std::string bytes;
        std::optional<Bundle> bundle;  // nothing: refused
        // Text the error must contain; an empty one matches any message, since find of an empty
        // string returns 0, so those cases check only the refusal.
        std::string error_part;
    };
    // Unknown fields such as notes or size are skipped whatever they hold, even a repeated key or
    // a number out of double range; only the known fields are checked for being present, single
    // and strings.
    const std::vector<Case> cases = {
        {R"({"dolphin":"5.0-1","pelko":"p2","notes":[1,{"x":null}]})", Bundle{"5.0-1", "p2"}, ""},
        {R"({"pelko":"p2","dolphin":"5.0-1"})", Bundle{"5.0-1", "p2"}, ""},
        {R"({"dolphin":"5.0-1","pelko":"p2","notes":{"a":1,"a":2},"size":1e400})", Bundle{"5.0-1", "p2"}, ""},
        {" \t\r\n[\"5.0-1\", \"p2\"]\n ", Bundle{"5.0-1", "p2"}, ""},
        {R"({"dolphin":" spaced ","pelko":""})", Bundle{" spaced ", ""}, ""},  // nothing trimmed
        {R"(["5.0-1"])", std::nullopt, "struct Bundle with 2 elements"},
        {R"(["a","b","c"])", std::nullopt, "struct Bundle with 2 elements"},
        {R"({"dolphin":"5.0-1"})", std::nullopt, "missing field `pelko`"},
        {R"({"pelko":"p"})", std::nullopt, "missing field `dolphin`"},
        {R"({"dolphin":"a","dolphin":"b","pelko":"p"})", std::nullopt, "duplicate field `dolphin`"},
        {R"("just text")", std::nullopt, "expected struct Bundle"},
        {R"(42)", std::nullopt, "expected struct Bundle"},
        {R"({"dolphin":5,"pelko":"p"})", std::nullopt, "expected a string"},
        {R"([1,"p"])", std::nullopt, "expected a string"},
        {R"({"dolphin":"a","pelko":"p"} x)", std::nullopt, ""},
        {"\xEF\xBB\xBF{\"dolphin\":\"a\",\"pelko\":\"p\"}", std::nullopt, ""},  // a BOM is not white space
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto parsed = parse_bundle(c.bytes);
        if (c.bundle) {
            ASSERT_TRUE(parsed) << parsed.error().text();
            EXPECT_EQ(*parsed, *c.bundle);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_NE(parsed.error().text().find(c.error_part), std::string::npos) << parsed.error().text();
        }
    }
}

TEST(ReadBundle, MissingFileIsTheOsError) {
    TempDir dir;
    // The fresh temporary folder has no bundle.json, so the result is the system's not-found error
    // as text.
    auto read = read_bundle(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "No such file or directory (os error 2)");
    write_file(dir / "bundle.json", R"({"dolphin":"d","pelko":"p"})");
    ASSERT_TRUE(read_bundle(dir.path()));
    EXPECT_EQ(read_bundle(dir.path())->dolphin, "d");
}

TEST(BundleNeeds, ComparesLabelsExactlyAndLooksForThePrograms) {
    const Bundle bundle{"5.0-1", "p2"};
    struct Case {
        std::string label;
        bool exe, python;
        std::optional<std::string> installed, pelko;
        InstallParts needs;
    };
    // Each case sets which programs exist and the recorded labels; the build identity must equal
    // "bundle:" plus the label byte for byte, so a trailing blank or a download's quoted identity
    // asks for the emulator.
    const std::vector<Case> cases = {
        {"up to date", true, true, "bundle:5.0-1", "p2", {false, false}},
        {"pelko label absent", true, true, "bundle:5.0-1", std::nullopt, {false, true}},
        {"build identity absent", true, true, std::nullopt, "p2", {true, false}},
        {"trailing blank", true, true, "bundle:5.0-1 ", "p2", {true, false}},
        {"download identity", true, true, "\"5.0-1\"", "p2", {true, false}},
        {"other pelko", true, true, "bundle:5.0-1", "P2", {false, true}},
        {"no emulator", false, true, "bundle:5.0-1", "p2", {true, false}},
        {"no interpreter", true, false, "bundle:5.0-1", "p2", {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir app;
        if (c.exe) write_file(app / "dolphin" / "Glisso_Dolphin.exe", "exe");
        if (c.python) write_file(app / "pelko" / "python" / "python.exe", "python");
        EXPECT_EQ(bundle_needs(bundle, app.path(), c.installed, c.pelko), c.needs);
    }

    // Programs that are folders, or links to nothing, count as missing.
    TempDir app;
    // A folder named python.exe and a link whose target does not exist both fail the regular-file
    // test, so both parts are needed though the labels match.
    fs::create_directories(app / "pelko" / "python" / "python.exe");
    fs::create_directories(app / "dolphin");
    fs::create_symlink(app / "nowhere", app / "dolphin" / "Glisso_Dolphin.exe");
    EXPECT_EQ(bundle_needs(bundle, app.path(), "bundle:5.0-1", "p2"), (InstallParts{true, true}));
}

TEST(BundleLogText, QuotesEachLabel) {
    EXPECT_EQ(bundle_log_text(Bundle{"5.0-1", "p2"}), R"(Bundle { dolphin: "5.0-1", pelko: "p2" })");
    // A quote or backslash inside a label is escaped with a backslash in the log form.
    EXPECT_EQ(bundle_log_text(Bundle{"a\"b", "c\\d"}), R"(Bundle { dolphin: "a\"b", pelko: "c\\d" })");
}

}  // namespace
}  // namespace launcher::installer
