#include "launcher/src/install/zip_extract.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "launcher/src/install/fuse_disk.h"
#include "launcher/src/install/install_test_support.h"
#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_path.h"
#include "launcher/src/install/zip_readers.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

// Bytes that deflate does not shrink to nothing and that span several read chunks. Every size is
// a prefix of one sequence, made once: the tables ask for it in every process as they register.
std::string big_text(std::size_t size) {
    static std::mutex lock;
    static std::string text;
    static std::uint32_t x = 12345;
    const std::lock_guard hold(lock);
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    return text.substr(0, size);
}

json entry(std::string name, std::string data, int mode, std::string method = "deflate") {
    return {{"name", std::move(name)}, {"data", std::move(data)}, {"mode", mode}, {"method", std::move(method)}};
}

struct Built {
    TempDir dir;
    fs::path archive = dir / "test.zip";
};

// Builds the case's archive in a fresh folder (with a scratch folder for the tools' input).
template <class Build>
std::unique_ptr<Built> build_archive(const Build& build) {
    auto b = std::make_unique<Built>();
    fs::create_directories(b->dir / "scratch");
    EXPECT_EQ(build(b->archive, b->dir / "scratch"), 0);
    return b;
}

json sample_entries() {
    return json::array({
        entry("Glisso_Dolphin.exe", "#!/bin/sh\necho emulator\n", 0100755),
        entry("setuid-tool", "tool", 0104755),  // special bits are never kept
        entry("User/", "", 040755),
        entry("User/Config/Dolphin.ini", "[Core]\n", 0100644, "stored"),
        entry("Sys/deep/nested/data.bin", big_text(700 * 1024), 0100644),
        entry("private.txt", "secret-ish", 0100600),
        entry("empty/", "", 040755),
    });
}

// Valid archives made by real tools: our extraction must give what unzip gives.
TEST(ExtractZip, ValidArchivesMatchUnzip) {
    struct Case {
        std::string label;
        std::function<int(const fs::path& out, const fs::path& scratch)> build;
    };
    const std::vector<Case> cases = {
        {"python deflate and stored", [](auto& out, auto&) { return python_zip(out, {{"entries", sample_entries()}}); }},
        {"python data descriptors",
         [](auto& out, auto&) { return python_zip(out, {{"entries", sample_entries()}, {"stream", true}}); }},
        {"python zip64", [](auto& out, auto&) { return python_zip(out, {{"entries", sample_entries()}, {"zip64", true}}); }},
        {"info-zip", [](auto& out, auto& scratch) {
             make_tree(scratch, {{"Glisso_Dolphin.exe", "bin"}, {"Sys/a/b.txt", big_text(300 * 1024)},
                                 {"empty/", ""}, {"User/Config/GFX.ini", "[Settings]\n"}});
             fs::permissions(scratch / "Glisso_Dolphin.exe", fs::perms(0755));
             return info_zip(out, scratch);
         }},
        {"info-zip forced zip64", [](auto& out, auto& scratch) {
             make_tree(scratch, {{"a.txt", "alpha"}, {"b/c.txt", big_text(100 * 1024)}});
             return info_zip(out, scratch, {"-fz"});
         }},
        {"many files in shared folders", [](auto& out, auto&) {
             json entries = json::array();
             for (int i = 0; i < 300; ++i)
                 entries.push_back(entry(fmt::format("Sys/{}/{}/f{}.bin", i % 7, i % 3, i),
                                         big_text(static_cast<std::size_t>(i % 5 == 0 ? 200 * 1024 : 10 + i)),
                                         i % 4 ? 0100644 : 0100755, i % 2 ? "deflate" : "stored"));
             return python_zip(out, {{"entries", entries}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto built = build_archive(c.build);
        const TempDir& dir = built->dir;
        const fs::path& archive = built->archive;

        auto extracted = extract_zip(archive, dir / "ours");
        ASSERT_TRUE(extracted) << extracted.error().text();
        ASSERT_EQ(run_program({"unzip", "-q", "-d", (dir / "reference").string(), archive.string()}), 0);
        Tree ours = snapshot(dir / "ours");
        EXPECT_FALSE(ours.empty());
        // Modes as far as we take them: the owner's bits (private.txt is 0600 for unzip, 0644 here).
        EXPECT_EQ(applied_modes(ours), applied_modes(snapshot(dir / "reference")));
    }
}

TEST(ExtractZip, EmptyArchiveGivesEmptyFolder) {
    TempDir dir;
    ASSERT_EQ(python_zip(dir / "empty.zip", {{"entries", json::array()}}), 0);
    ASSERT_TRUE(extract_zip(dir / "empty.zip", dir / "out" / "nested"));
    EXPECT_TRUE(fs::is_directory(dir / "out" / "nested"));
    EXPECT_TRUE(fs::is_empty(dir / "out" / "nested"));
}

// Readers split a name at '\' or keep it whole, each its own way: such a name is refused before
// anything is written, where the same names with '/' install.
TEST(ExtractZip, BackslashNamesAreRefused) {
    TempDir dir;
    auto names = [](char sep) {
        std::string s(1, sep);
        return json::array({entry("bin" + s, "", 040755), entry("bin" + s + "tool" + s + "run.sh", "x", 0100755),
                            entry("a" + s + ".." + s + "b.txt", "b", 0100644)});
    };
    ASSERT_EQ(python_zip(dir / "slash.zip", {{"entries", names('/')}}), 0);
    ASSERT_EQ(python_zip(dir / "backslash.zip", {{"entries", names('\\')}}), 0);
    ASSERT_TRUE(extract_zip(dir / "slash.zip", dir / "slash"));
    auto refused = extract_zip(dir / "backslash.zip", dir / "backslash");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Damaged zip entry name: bin\\ holds a backslash, which readers take differently");
    EXPECT_FALSE(fs::exists(dir / "backslash"));
    Tree slash = snapshot(dir / "slash");
    EXPECT_EQ(slash.at("b.txt").content, "b");  // a/../b.txt lands as b.txt
    EXPECT_FALSE(slash.contains("a"));
}

TEST(ExtractZip, RefusedArchivesStopAtTheirEntry) {
    struct Case {
        std::string label;
        std::function<int(const fs::path& out, const fs::path& scratch)> build;
        std::string error;               // exact text, or
        std::string error_part;          // a part of it
        std::vector<std::string> written;  // entries written before the failure
    };
    auto after_good = [](json bad) {
        return json{{"entries", json::array({entry("good.txt", "good", 0100644), std::move(bad)})}};
    };
    std::vector<Case> cases;
    // A name with a backslash is refused before anything is written, whatever it would reach.
    for (std::string name : {"/abs", "C:x", "c:\\x", "../x", "..\\x", "a/../../x", "\\\\server\\x"}) {
        const bool backslash = name.find('\\') != std::string::npos;
        cases.push_back({"unsafe " + name,
                         [=](auto& out, auto&) { return python_zip(out, after_good(entry(name, "evil", 0100644))); },
                         backslash ? "Damaged zip entry name: " + name + " holds a backslash, which readers take differently"
                                   : "unsafe path in zip: " + name,
                         "", backslash ? std::vector<std::string>{} : std::vector<std::string>{"good.txt"}});
    }
    cases.push_back({"bzip2", [=](auto& out, auto&) {
                         return python_zip(out, after_good(entry("b.txt", "bzip2 data", 0100644, "bzip2")));
                     }, "Compression method not supported", "", {"good.txt"}});
    cases.push_back({"corrupted crc", [=](auto& out, auto&) {
                         json spec = after_good(entry("bad.txt", "stored bytes", 0100644, "stored"));
                         spec["corrupt"] = "bad.txt";
                         return python_zip(out, spec);
                     }, "CRC error", "", {"good.txt", "bad.txt"}});
    cases.push_back({"corrupted crc with data descriptors", [=](auto& out, auto&) {
                         json spec = after_good(entry("bad.txt", "stored bytes", 0100644, "stored"));
                         spec["corrupt"] = "bad.txt";
                         spec["stream"] = true;
                         return python_zip(out, spec);
                     }, "CRC error", "", {"good.txt", "bad.txt"}});
    cases.push_back({"bad local header", [=](auto& out, auto&) {
                         json spec = after_good(entry("bad.txt", "data", 0100644));
                         spec["break_header"] = "bad.txt";
                         return python_zip(out, spec);
                     }, "Not a zip archive: no local header for bad.txt", "", {}});
    cases.push_back({"encrypted", [](auto& out, auto& scratch) {
                         make_tree(scratch, {{"secret.txt", "hidden"}});
                         return info_zip(out, scratch, {"-P", "password"});
                     }, "No password provided", "", {}});
    cases.push_back({"split archive", [](auto& out, auto& scratch) {
                         make_tree(scratch, {{"big.bin", big_text(300 * 1024)}});
                         return info_zip(out, scratch, {"-0", "-s", "64k"});
                     }, "", "Multi-disk", {}});
    // Local headers are checked whatever version they ask for (Info-ZIP's ZIP64 archives ask
    // for a newer one than their central entries).
    cases.push_back({"bad local header, inconsistent archive", [=](auto& out, auto&) {
                         json spec = after_good(entry("bad.txt", "data", 0100644));
                         spec["break_header"] = "bad.txt";
                         spec["inconsistent"] = true;
                         return python_zip(out, spec);
                     }, "Not a zip archive: no local header for bad.txt", "", {}});
    for (bool inconsistent : {false, true}) {
        cases.push_back({std::string("duplicate names") + (inconsistent ? ", inconsistent archive" : ""),
                         [=](auto& out, auto&) {
                             json spec = after_good(entry("dup.txt", "one", 0100644));
                             spec["entries"].push_back(entry("dup.txt", "two", 0100644));
                             spec["inconsistent"] = inconsistent;
                             return python_zip(out, spec);
                         },
                         "Zip archive inconsistent: entry name given twice: dup.txt", "", {}});
        // The data at a local header that names another entry is that entry's: the name under
        // which it would be written is not the one the archive gives it.
        cases.push_back({std::string("local header names another entry") + (inconsistent ? ", inconsistent archive" : ""),
                         [=](auto& out, auto&) {
                             json spec = after_good(entry("run.sh", "#!/bin/sh\n", 0100755));
                             spec["entries"].push_back(entry("cfg.sh", "[Core]\n", 0100644));
                             spec["local_name"] = {"run.sh", "cfg.sh"};
                             spec["inconsistent"] = inconsistent;
                             return python_zip(out, spec);
                         },
                         "Zip archive inconsistent: local header of run.sh names another entry", "", {}});
        cases.push_back({std::string("NUL in a name") + (inconsistent ? ", inconsistent archive" : ""),
                         [=](auto& out, auto&) {
                             json spec = after_good(entry("evilXname.txt", "x", 0100644));
                             spec["patch_name"] = {"evilXname", std::string("evil\0name", 9)};
                             spec["inconsistent"] = inconsistent;
                             return python_zip(out, spec);
                         },
                         "unsafe path in zip: evil\\0name.txt", "", {"good.txt"}});
    }
    // An entry holding more (or fewer) bytes than it declares: the free-space check trusts the
    // declared sizes, so the data must keep to them. Deflate data shows it as it is read; stored
    // data is its own size, so there the two sizes disagree before anything is written.
    for (std::string method : {"deflate", "stored"}) {
        const bool stored = method == "stored";
        cases.push_back({method + " entry larger than declared", [=](auto& out, auto&) {
                             json big = {{"name", "big.bin"}, {"zeros", 4 << 20}, {"mode", 0100644}, {"method", method}};
                             json spec = after_good(big);
                             spec["declare_size"] = {"big.bin", 1000};
                             return python_zip(out, spec);
                         },
                         stored ? "Zip archive inconsistent: big.bin cannot unpack to 1000 bytes from 4194304"
                                : "Zip archive inconsistent: big.bin holds more than its declared 1000 bytes",
                         "", stored ? std::vector<std::string>{} : std::vector<std::string>{"good.txt", "big.bin"}});
        cases.push_back({method + " entry smaller than declared", [=](auto& out, auto&) {
                             json spec = after_good(entry("small.bin", big_text(1000), 0100644, method));
                             spec["declare_size"] = {"small.bin", 2000};
                             return python_zip(out, spec);
                         },
                         stored ? "Zip archive inconsistent: small.bin cannot unpack to 2000 bytes from 1000"
                                : "Zip archive inconsistent: small.bin holds fewer than its declared 2000 bytes",
                         "", stored ? std::vector<std::string>{} : std::vector<std::string>{"good.txt", "small.bin"}});
    }
    // The size of an entry that cannot be read bounds nothing: the entry is refused for its method,
    // not the archive for the disk.
    cases.push_back({"bzip2 entry declaring more than any disk holds", [=](auto& out, auto&) {
                         json spec = after_good(entry("b.txt", "bzip2 data", 0100644, "bzip2"));
                         spec["zip64"] = true;
                         spec["declare_size64"] = {"b.txt", std::uint64_t{1} << 62};
                         return python_zip(out, spec);
                     }, "Compression method not supported", "", {"good.txt"}});
    cases.push_back({"not a zip", [](auto& out, auto&) {
                         write_file(out, "just some text, no archive at all\n");
                         return 0;
                     }, "Not a zip archive: no end of central directory", "", {}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto built = build_archive(c.build);
        const TempDir& dir = built->dir;
        auto extracted = extract_zip(built->archive, dir / "out");
        ASSERT_FALSE(extracted);
        if (!c.error.empty()) {
            EXPECT_EQ(extracted.error().text(), c.error);
        }
        if (!c.error_part.empty()) {
            EXPECT_NE(extracted.error().text().find(c.error_part), std::string::npos) << extracted.error().text();
        }
        EXPECT_FALSE(fs::exists(dir / "out"));  // a failed extraction removes what it wrote

        // Into a folder that was there before, what was written stays: the entries before the
        // failing one, and the failing one as far as it got.
        fs::create_directories(dir / "existing");
        auto again = extract_zip(built->archive, dir / "existing");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), extracted.error().text());
        std::vector<std::string> written, expected = c.written;
        for (const auto& [name, node] : snapshot(dir / "existing")) written.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);

        // Nothing ever lands outside the destination.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_TRUE(e.path().filename() == "test.zip" || e.path().filename() == "out" ||
                        e.path().filename() == "existing" || e.path().filename() == "scratch" ||
                        e.path().filename().string().starts_with("test."))
                << e.path();
    }
}

// `unzip -t` of an archive: its exit status and what it printed.
struct UnzipTest {
    int status;
    std::string output;
};
UnzipTest unzip_test(const fs::path& archive) {
    UnzipTest t{};
    t.status = run_program({"unzip", "-t", archive.string()}, {}, &t.output);
    return t;
}

// Archives whose end records do not say one thing: refused before anything is written, and side
// by side what unzip makes of them. Two end records that both fit the file (one hidden in the
// other's comment) are two builds: unzip takes the hidden one and calls it fine, as it does when
// the hidden one is followed by comment bytes; a count that does not match the directory unzip
// calls an error.
TEST(ExtractZip, AnArchiveWhoseEndRecordsDisagreeIsRefused) {
    struct Case {
        std::string label;
        json spec;
        std::string error;
        bool unzip_passes;  // `unzip -t` exits with 0 (and then tests the hidden build)
    };
    const json real = json::array({entry("Glisso_Dolphin.exe", "real build", 0100755),
                                   entry("run.sh", "#!/bin/sh\necho real\n", 0100755)});
    const json hidden = json::array({entry("run.sh", "#!/bin/sh\necho hidden\n", 0100755)});
    const std::string two_ends = "Not a zip archive: more than one end of central directory";
    std::vector<Case> cases = {
        {"hidden end record that fits the file too",
         {{"entries", real}, {"second_directory", {{"entries", hidden}, {"end", "fits"}}}}, two_ends, true},
        {"hidden end record followed by comment bytes",
         {{"entries", real}, {"second_directory", {{"entries", hidden}, {"end", "padded"}}}}, two_ends, true},
        {"count of 0 with one entry", {{"entries", json::array({entry("run.sh", "x", 0100755)})}, {"declare_count", 0}},
         "Not a zip archive: the end record counts 0 entries, the central directory holds 1", false},
        {"count of 1 with two entries", {{"entries", real}, {"declare_count", 1}},
         "Not a zip archive: the end record counts 1 entries, the central directory holds 2", false},
        {"ZIP64 count of 1 with two entries", {{"entries", real}, {"zip64", true}, {"declare_count", 1}},
         "Not a zip archive: the end record counts 1 entries, the central directory holds 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_EQ(python_zip(dir / "a.zip", c.spec), 0);
        auto extracted = extract_zip(dir / "a.zip", dir / "out");
        if (extracted) {
            std::string landed;
            for (const auto& [name, node] : snapshot(dir / "out")) landed += " " + name + (node.type == 'f' ? "=" + node.content : "");
            ADD_FAILURE() << "extracted as a whole install:" << landed;
            continue;
        }
        EXPECT_EQ(extracted.error().text(), c.error);
        EXPECT_FALSE(fs::exists(dir / "out"));

        const UnzipTest unzip = unzip_test(dir / "a.zip");
        EXPECT_EQ(unzip.status == 0, c.unzip_passes) << unzip.output;
        if (c.unzip_passes) {
            // What unzip would install: the hidden directory's one entry, not the real build.
            EXPECT_EQ(run_program({"unzip", "-q", "-d", (dir / "unzip").string(), (dir / "a.zip").string()}), 0);
            Tree theirs = snapshot(dir / "unzip");
            EXPECT_EQ(theirs.size(), 1u);
            EXPECT_EQ(theirs.at("run.sh").content, "#!/bin/sh\necho hidden\n");
        }
    }
}

// Our tree as a reader that renames the entries' names to `theirs` makes it, or (a failure) ours
// when the renaming is not a fixed one.
Tree renamed(const Tree& ours, const std::vector<CentralEntry>& entries, const std::vector<std::string>& theirs) {
    std::string why;
    auto tree = testing::renamed(ours, entries, theirs, why);
    if (!tree) ADD_FAILURE() << why;
    return tree ? *tree : ours;
}

// One reading of an archive, or none: side by side with unzip, Python's zipfile, bsdtar (from the
// file and from a pipe) and 7-Zip, the launcher either refuses an archive with its text or unpacks
// exactly what unzip unpacks, and what every other reader unpacks without an error. The crafted
// archives are read as another build (or as a bomb, or not at all) by some reader; the sound ones
// are what real tools write, and must still unpack.
struct SideBySideCase {
    using Build = std::function<int(const fs::path& out, const fs::path& scratch)>;

    // The way to build the archive is held once and shared: GoogleTest copies every case several
    // times as it registers the rows, in every process of this program, whichever test it runs.
    SideBySideCase(std::string label, Build build, std::string error, std::string unread_by = {})
        : label(std::move(label)),
          build([shared = std::make_shared<const Build>(std::move(build))](const fs::path& out, const fs::path& scratch) {
              return (*shared)(out, scratch);
          }),
          error(std::move(error)),
          unread_by(std::move(unread_by)) {}

    std::string label;
    Build build;
    std::string error;      // empty: unpacks as every other reader does
    std::string unread_by;  // a reader that cannot read this sound archive at all (nor writes anything)
};

void PrintTo(const SideBySideCase& c, std::ostream* out) { *out << c.label; }

std::vector<SideBySideCase> side_by_side_cases() {
    const auto fixture = [](json spec) { return [=](auto& out, auto&) { return python_zip(out, spec); }; };
    // An archive written byte by byte (zip_fixture.py's "records"), with these entries.
    const auto records = [](json entries, json more = json::object()) {
        more["entries"] = std::move(entries);
        return [=](auto& out, auto&) { return python_zip(out, {{"records", more}}); };
    };
    using Files = std::map<std::string, std::string>;
    const Files files = {{"Glisso_Dolphin.exe", "bin"}, {"Sys/a/b.txt", big_text(300 * 1024)},
                        {"Sys/zeros.bin", std::string(5000, '\0')}, {"Sys/none.txt", ""}, {"empty/", ""}};
    const Files non_ascii = {{"Glisso_Dolphin.exe", "bin"}, {"Café Ünïcødé/naïve.txt", "a"},
                            {"Café Ünïcødé/日本語/ファイル.ini", "b"}, {"µ/", ""}};
    // The trees are shared, not copied into each case: GoogleTest copies every case several times
    // as it registers the rows, in every process of this program, whichever test it runs.
    const auto shared_tree = [files = std::make_shared<const Files>(files)](const Files& tree) {
        return tree.empty() ? files : std::make_shared<const Files>(tree);
    };
    const auto info_zip_of = [=](std::vector<std::string> args, const Files& tree = {}) {
        return [=, tree = shared_tree(tree)](auto& out, auto& scratch) {
            make_tree(scratch, *tree);
            return info_zip(out, scratch, args);
        };
    };
    const auto tool = [=](std::string script, const Files& tree = {}) {
        return [=, tree = shared_tree(tree)](auto& out, auto& scratch) {
            make_tree(scratch, *tree);
            return run_program({"sh", "-c", script, out.string()}, scratch);
        };
    };
    // A committed archive (zip_fixtures/), made by a tool the test machine need not have.
    const auto fixture_file = [](std::string name) {
        return [=](auto& out, auto&) {
            fs::copy_file(fs::path(GLISSO_SOURCE_DIR) / "launcher/src/install/zip_fixtures" / name, out);
            return 0;
        };
    };
    // An archive of the build and a link to it, made by `command` (the archive in $0).
    const auto with_link = [=](std::string command) {
        return tool("ln -s Glisso_Dolphin.exe link && " + command + " Glisso_Dolphin.exe link > /dev/null",
                    {{"Glisso_Dolphin.exe", "bin"}});
    };
    const std::string link_refused = "Zip archive inconsistent: link is a link, which cannot be installed as the archive means it";
    Files many = {{"Glisso_Dolphin.exe", "bin"}};
    for (int i = 0; i < 10000; ++i) many.emplace(fmt::format("Sys/{:05}.txt", i), std::to_string(i));
    const Files folders = {{"a/", ""}, {"b/c/", ""}};
    std::string long_name;
    while (long_name.size() < 4096) long_name += std::string(255, 'l') + "/";
    long_name += "f";
    const json real = json::array({entry("Glisso_Dolphin.exe", "real build", 0100755),
                                   entry("run.sh", "#!/bin/sh\necho real\n", 0100755)});
    // The same names and lengths as `real`, so that either directory has the other's size.
    const json other = json::array({entry("Glisso_Dolphin.exe", "other bld!", 0100755),
                                    entry("run.sh", "#!/bin/sh\necho othr\n", 0100755)});
    const json good = {{"name", "Glisso_Dolphin.exe"}, {"data", "real build"}};
    const json run_sh = {{"name", "run.sh"}, {"data", "#!/bin/sh\necho real\n"}, {"method", "deflate"}};
    const auto with = [](json e, json fields) {
        e.update(fields);
        return e;
    };
    const json spare = with(good, {{"name", "spare.exe"}, {"data", "other bld!"}});
    const json other_build = {{"name", "Glisso_Dolphin.exe"}, {"data", "other bld!"}};
    const std::string hidden_between = "Zip archive inconsistent: 58 bytes between Glisso_Dolphin.exe and run.sh belong to no entry";
    const std::vector<SideBySideCase> cases = {
        {"info-zip", info_zip_of({}), ""},
        {"info-zip stored", info_zip_of({"-0"}), ""},
        {"info-zip best", info_zip_of({"-9"}), ""},
        {"info-zip with data descriptors", info_zip_of({"-fd"}), ""},
        {"info-zip streamed through a pipe", tool("zip -q -r -X - . | cat > \"$0\""), ""},
        {"info-zip forced zip64", info_zip_of({"-fz"}), ""},
        {"info-zip updated and deleted from in place", tool("zip -q -r -X \"$0\" . && echo new > Sys/new.txt && "
                                                            "zip -q -u -X \"$0\" Sys/new.txt && zip -q -d \"$0\" Sys/zeros.bin"), ""},
        // No stub: whatever it holds (another archive, a text format), bsdtar or 7-Zip may read
        // it in the zip's place.
        {"info-zip self-extracting (zip -A)",
         tool("zip -q -r -X sfx.zip . && (printf '#!/bin/sh\\n# a self-extracting archive: unzip it to install\\nexit 0\\n' && "
              "cat sfx.zip) > \"$0\" && rm sfx.zip && zip -q -A \"$0\"", {{"Glisso_Dolphin.exe", "bin"}}),
         "Zip archive inconsistent: 66 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"info-zip with a zip inside", [=](auto& out, auto& scratch) {
             // Info-ZIP stores a .zip as it is: the inner end record lies in the searched tail,
             // naming a directory only at offsets of the inner archive.
             EXPECT_EQ(python_zip(scratch / "pkg" / "inner.zip", {{"entries", real}, {"stream", true}}), 0);
             return info_zip(out, scratch / "pkg");
         }, ""},
        {"bsdtar", tool("bsdtar -a -cf \"$0\" ."), ""},
        {"bsdtar from a pipe", tool("bsdtar --format zip -cf - . | cat > \"$0\""), ""},
        // Java's ZipFile finds no end record behind the padding of a ZIP64 archive.
        {"ZIP64 archive padded with NUL bytes", tool("zip -q -r -fz \"$0\" . && head -c 5 /dev/zero >> \"$0\""),
         "Not a zip archive: 5 bytes follow the archive comment of a ZIP64 archive"},
        {"bsdtar stored", tool("bsdtar --format zip --options zip:compression=store -cf \"$0\" ."), ""},
        {"7-zip", tool("7z a -bd -tzip \"$0\" . > /dev/null"), ""},
        {"7-zip stored", tool("7z a -bd -tzip -mx0 \"$0\" . > /dev/null"), ""},
        {"python stored and deflate", fixture({{"entries", sample_entries()}}), ""},
        {"python data descriptors", fixture({{"entries", sample_entries()}, {"stream", true}}), ""},
        {"python zip64", fixture({{"entries", sample_entries()}, {"zip64", true}}), ""},
        {"python zip64 with data descriptors", fixture({{"entries", sample_entries()}, {"zip64", true}, {"stream", true}}), ""},
        {"python with a comment", fixture({{"entries", real}, {"pad_to", 4096}}), ""},
        {"empty archive", fixture({{"entries", json::array()}}), ""},

        {"hidden end record in a comment one byte too long",
         fixture({{"entries", real}, {"second_directory", {{"entries", json::array({entry("run.sh", "hidden", 0100755)})},
                                                           {"end", "overlong"}}}}),
         "Not a zip archive: more than one end of central directory"},
        // zipfile takes the last signature for the end record, and finds it cut short.
        {"comment ending in an end-record signature",
         fixture({{"entries", real}, {"comment", std::string("build 7 PK\x05\x06", 12)}}),
         "Not a zip archive: more than one end of central directory"},
        // A reader that takes the first end record that reads well finds no entries.
        {"end record naming an empty directory inside an entry's data",
         records({with(good, {{"parts", {"real ", {{"empty_end", true}}, " build"}}}), run_sh}),
         "Not a zip archive: more than one end of central directory"},
        {"end record naming one directory while another ends right before it",
         fixture({{"entries", real}, {"other_directory", {{"entries", other}, {"named_by", "offset"}}}}),
         "Not a zip archive: the central directory does not end at its end record"},
        {"ZIP64 end record naming another directory than the classic values",
         fixture({{"entries", real}, {"other_directory", {{"entries", other}, {"named_by", "zip64"}}}}),
         "Not a zip archive: the ZIP64 end record and the end record name different directories"},
        // zipfile reads the ZIP64 end record from the 56 bytes before the locator, unzip (and we)
        // from where the locator leads.
        {"ZIP64 end record with another one between it and its locator",
         fixture({{"entries", real}, {"zip64", true}, {"zip64_gap", {{"entries", other}}}}),
         "Not a zip archive: the ZIP64 end record does not end at its locator"},
        // Found by the differential fuzzer: a 7-Zip archive whose ZIP64 end record gives its size
        // as 8 GiB more than its fields; unzip stops with "overlapped components".
        {"ZIP64 end record whose size runs past its fields", fixture_file("zip64-end-record-size-past-its-fields.zip"),
         "Not a zip archive: the ZIP64 end record's size is not that of its fields"},
        // Info-ZIP writes the directory's offset as the ZIP64 marker and no ZIP64 end record: unzip
        // finds no directory either ("missing 4294658885 bytes").
        {"info-zip forced zip64 through a pipe", tool("zip -q -r -X -fz - . | cat > \"$0\""),
         "Not a zip archive: central directory out of bounds"},
        {"count of 1000 with two entries", fixture({{"entries", real}, {"declare_count", 1000}}),
         "Not a zip archive: central directory out of bounds"},
        {"entry on a second disk", records({good, with(run_sh, {{"central", {{"disk", 1}}}})}),
         "Multi-disk zip archives not supported"},
        {"chained entries, each holding the next",
         fixture({{"entries", json::array()},
                  {"chain", {{"names", {"a.bin", "b.bin", "c.bin", "d.bin"}}, {"data", big_text(4096)}}}}),
         "Zip archive inconsistent: a.bin overlaps b.bin"},
        {"entry data running over the directory",
         fixture({{"entries", json::array({entry("a.txt", "aaaa", 0100644, "stored"), entry("tail.bin", "tail", 0100644, "stored")})},
                  {"reach_end", "tail.bin"}}),
         "Zip archive inconsistent: tail.bin overlaps the central directory"},
        {"entry data reaching past the end of the file", records({good, with(run_sh, {{"method", "stored"}, {"reach", 5000}})}),
         "Zip archive inconsistent: run.sh reaches past the end of the archive"},
        // unzip and zipfile drop the "..": they keep both files, the first at run.sh.
        {"two entries landing on one file",
         fixture({{"entries", json::array({entry("Glisso_Dolphin.exe", "real build", 0100755),
                                           entry("run.sh", "#!/bin/sh\necho real\n", 0100755),
                                           entry("Sys/../run.sh", "#!/bin/sh\necho othr\n", 0100755)})}}),
         "Zip archive inconsistent: run.sh and Sys/../run.sh land on the same file"},
        {"two entries landing on one file through ./",
         fixture({{"entries", json::array({entry("run.sh", "#!/bin/sh\necho real\n", 0100755),
                                           entry("./run.sh", "#!/bin/sh\necho othr\n", 0100755)})}}),
         "Zip archive inconsistent: run.sh and ./run.sh land on the same file"},
        // unzip, bsdtar and 7-Zip name each entry by its Unicode Path: run.sh gets the other build.
        {"Unicode Path fields naming each other's entry",
         records({with(good, {{"name", "run.sh"}, {"unicode_path", "spare.sh"}}),
                  with(good, {{"name", "spare.sh"}, {"data", "other bld!"}, {"unicode_path", "run.sh"}})}),
         "Zip archive inconsistent: the Unicode Path field of run.sh names another entry"},
        {"Unicode Path climbing out", records({good, with(run_sh, {{"name", "escape.sh"}, {"unicode_path", "../escape.sh"}})}),
         "Zip archive inconsistent: the Unicode Path field of escape.sh names another entry"},
        // bsdtar (from the file) and 7-Zip make run.sh a folder, by its Unix mode or its MS-DOS bit.
        {"file entry whose Unix mode is a folder's",
         records({good, with(run_sh, {{"central", {{"attributes", 040755u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a folder by its attributes and a file by its name"},
        // unzip: "overlapped components"; zipfile: "Overlapped entries".
        {"entry in the archive comment", records({good, with(run_sh, {{"in_comment", true}})}),
         "Zip archive inconsistent: a zip record lies in the archive comment"},
        {"entry after the end record", records(json::array({good}), {{"after_end", std::string("PK\x03\x04 and more", 13)}}),
         "Not a zip archive: 13 bytes follow the archive comment"},
        {"comment running past the end of the file", records(json::array({good}), {{"comment", "note"}, {"comment_len_extra", 1}}),
         "Not a zip archive: the archive comment runs past the end of the file"},
        // bsdtar from a pipe installs the hidden Glisso_Dolphin.exe; 7-Zip writes the extra file.
        {"unlisted local header before the first entry",
         records({with(good, {{"name", "Glisso_Dolphin.exe"}, {"data", "other bld!"}, {"listed", false}}), good, run_sh}),
         "Zip archive inconsistent: 58 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"unlisted local header between entries",
         records({good, with(good, {{"data", "other bld!"}, {"listed", false}}), run_sh}), hidden_between},
        // The first archive's end record lies before the last 64 KiB, where no reader looks for one.
        {"whole archive before the one the end record names",
         fixture({{"entries", json::array({entry("Glisso_Dolphin.exe", "real build", 0100755),
                                           entry("Sys/big.bin", big_text(300 * 1024), 0100644)})},
                  {"second_directory", {{"entries", json::array({entry("Glisso_Dolphin.exe", "other bld!", 0100755),
                                                                 entry("Sys/big.bin", big_text(200 * 1024), 0100644)})},
                                        {"end", "alone"}}}}),
         "Zip archive inconsistent: 195388 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"data descriptor flag in the local header only, with lying sizes",
         records({good, with(run_sh, {{"local", {{"flags", 8}, {"crc", 1234}, {"compressed_size", 26}, {"size", 26}}}})}),
         "Zip archive inconsistent: local header of run.sh disagrees on its data descriptor"},
        {"data descriptors with a lying local CRC-32",
         records({good, with(run_sh, {{"descriptor", true}, {"local", {{"crc", 1234}}}})}),
         "Zip archive inconsistent: local header of run.sh disagrees on its CRC-32"},
        {"data descriptors with a lying local size",
         records({good, with(run_sh, {{"descriptor", true}, {"local", {{"size", 26}}}})}),
         "Zip archive inconsistent: local header of run.sh disagrees on its sizes"},
        {"data descriptor that differs from the directory",
         records({good, with(run_sh, {{"descriptor", {{"size", 5}}}})}),
         "Zip archive inconsistent: the data descriptor of run.sh disagrees with the directory"},
        // A streaming reader ends run.sh at the planted descriptor and reads the local header after
        // it as the next entry.
        {"stored data holding a data descriptor and a local header",
         records({good, with(run_sh, {{"method", "stored"}, {"descriptor", true},
                                      {"parts", {"#!/bin/sh\necho real\n", {{"descriptor", true}},
                                                 {{"local", {{"name", "Glisso_Dolphin.exe"}, {"data", "other bld!"}}}}}}})}),
         "Zip archive inconsistent: run.sh holds a data descriptor 74 bytes before its end"},
        // 7-Zip and bsdtar find the next record where the stream ends.
        {"deflate stream ending before the compressed size",
         records({good, with(run_sh, {{"deflate_tail", "trailing bytes"}})}),
         "Damaged data in run.sh: compressed data goes on after the end of its deflate stream"},
        {"deflate stream cut short", records({good, with(run_sh, {{"cut_deflate", 3}})}),
         "Damaged data in run.sh: compressed data ends early"},
        {"version 9.9 needed", records({good, with(run_sh, {{"version", 99}})}), "Zip format version 9.9 not supported"},
        {"version 9.9 needed by the local header", records({good, with(run_sh, {{"local", {{"version", 99}}}})}),
         "Zip format version 9.9 not supported"},
        {"patched data", records({good, with(run_sh, {{"flags", 32}})}), "Zip feature not supported: patched data (flag bit 5)"},
        {"local header says deflate, the directory stored",
         fixture({{"entries", json::array({entry("hello.txt", "hello hello hello world", 0100644)})},
                  {"directory_stored", "hello.txt"}}),
         "Zip archive inconsistent: local header of hello.txt disagrees on its compression method"},
        // 7-Zip fails the archive with a headers error.
        {"deflate level hint in the local header only", records({good, with(run_sh, {{"local", {{"flags", 2}}}})}),
         "Zip archive inconsistent: local header of run.sh disagrees on its flags"},
        {"local header says encrypted",
         fixture({{"entries", real}, {"local_field", {"run.sh", "flags", 1}}}),
         "Zip archive inconsistent: local header of run.sh disagrees on its encryption"},
        {"local header with another CRC-32",
         fixture({{"entries", real}, {"local_field", {"run.sh", "crc", 12345}}}),
         "Zip archive inconsistent: local header of run.sh disagrees on its CRC-32"},
        {"local header with another size",
         fixture({{"entries", real}, {"local_field", {"run.sh", "size", 99}}}),
         "Zip archive inconsistent: local header of run.sh disagrees on its sizes"},
        {"2^62 bytes declared by a stored entry of 5",
         fixture({{"entries", json::array({entry("Glisso_Dolphin.exe", "hello", 0100755, "stored")})},
                  {"zip64", true},
                  {"declare_size64", {"Glisso_Dolphin.exe", std::uint64_t{1} << 62}}}),
         "Zip archive inconsistent: Glisso_Dolphin.exe cannot unpack to 4611686018427387904 bytes from 5"},
        // "x" deflates to 3 bytes; deflate makes at most 1,032 bytes of each.
        {"deflate entry declaring more than 1,032 times its bytes",
         fixture({{"entries", json::array({entry("x.txt", "x", 0100644)})}, {"declare_size", {"x.txt", 3 * 1032 + 1}}}),
         "Zip archive inconsistent: x.txt cannot unpack to 3097 bytes from 3"},

        // Extra fields, file types and other formats in the same bytes. `spare` is the other build
        // under another name: a reader that takes another name for it installs it as the build.
        // unzip and bsdtar take the last Unicode Path of a header, we would have checked the first.
        {"Unicode Path field given twice in each header",
         records({good, with(spare, {{"extra", {{"local", {{{"unicode_path", "spare.exe"}}, {{"unicode_path", "Glisso_Dolphin.exe"}}}},
                                                {"central", {{{"unicode_path", "spare.exe"}}, {{"unicode_path", "Glisso_Dolphin.exe"}}}}}}})}),
         "Zip archive inconsistent: extra field 0x7075 given twice in the directory entry of spare.exe"},
        // bsdtar names an entry by its local header's field.
        {"Unicode Path field in the local header only",
         records({good, with(spare, {{"extra", {{"local", {{{"unicode_path", "Glisso_Dolphin.exe"}}}}, {"central", json::array()}}}})}),
         "Zip archive inconsistent: the Unicode Path field of spare.exe names another entry"},
        {"Unicode Path field in the directory entry only",
         records({good, with(spare, {{"extra", {{"local", json::array()}, {"central", {{{"unicode_path", "Glisso_Dolphin.exe"}}}}}}})}),
         "Zip archive inconsistent: the Unicode Path field of spare.exe names another entry"},
        // zipfile and bsdtar refuse the field, unzip reads on.
        {"extra field running past the extra bytes",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 0x5455}, {"data", std::string("\1\0\0\0\0", 5)}, {"overrun", 4}}}}}}})}),
         "Not a zip archive: extra field 0x5455 of the local header of run.sh runs past its extra bytes"},
        {"extra bytes ending in part of a field", records({good, with(run_sh, {{"extra_tail", "\x55\x54"}})}),
         "Not a zip archive: 2 stray bytes end the extra fields of the local header of run.sh"},
        // bsdtar (as root) makes a device node, a socket or a FIFO of run.sh.
        {"file entry whose Unix mode is a character device's",
         records({good, with(run_sh, {{"central", {{"attributes", 020755u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a character device by its attributes"},
        {"file entry whose Unix mode is a block device's",
         records({good, with(run_sh, {{"central", {{"attributes", 060755u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a block device by its attributes"},
        {"file entry whose Unix mode is a socket's",
         records({good, with(run_sh, {{"central", {{"attributes", 0140755u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a socket by its attributes"},
        {"file entry whose Unix mode is a FIFO's", records({good, with(run_sh, {{"central", {{"attributes", 010755u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a FIFO by its attributes"},
        // An empty file of deflate data that holds no deflate stream: unzip and 7-Zip call it damaged.
        {"deflate entry of no bytes", records({good, with(run_sh, {{"data", ""}, {"cut_deflate", 2}})}),
         "Damaged data in run.sh: no deflate stream"},
        // bsdtar (file and pipe) and 7-Zip unpack the archive in front (the other build) and stop,
        // bare or behind a stub.
        {"tar before the first entry", records({good, run_sh}, {{"prefix_archive", with(other_build, {{"format", "tar"}})}}),
         "Zip archive inconsistent: 2048 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"cpio before the first entry", records({good, run_sh}, {{"prefix_archive", with(other_build, {{"format", "cpio"}})}}),
         "Zip archive inconsistent: 268 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"gzip before the first entry", records({good, run_sh}, {{"prefix_archive", with(other_build, {{"format", "gzip"}})}}),
         "Zip archive inconsistent: 111 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"tar in a script stub", records({good, run_sh}, {{"prefix", "#!/bin/sh\nexit 0\n"},
                                                          {"prefix_archive", with(other_build, {{"format", "tar"}})}}),
         "Zip archive inconsistent: 2065 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"cpio in an ELF stub", records({good, run_sh}, {{"prefix", "\x7f" "ELF" + std::string(60, '\1')},
                                                         {"prefix_archive", with(other_build, {{"format", "cpio"}})}}),
         "Zip archive inconsistent: 332 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"gzip in a PE stub", records({good, run_sh}, {{"prefix", std::string("MZP\0", 4) + std::string(124, '\1')},
                                                       {"prefix_archive", with(other_build, {{"format", "gzip"}})}}),
         "Zip archive inconsistent: 239 bytes before Glisso_Dolphin.exe belong to no entry"},
        // bsdtar (file and pipe) decodes a uuencoded or base64 tar before the entries and unpacks
        // it in the zip's place; mtree lines are another text format it reads by content.
        {"uuencoded tar in a script stub", records({good, run_sh}, {{"prefix", "#!/bin/sh\nexit 0\n"},
                                                                    {"prefix_archive", with(other_build, {{"format", "uuencode"}})}}),
         "Zip archive inconsistent: 2867 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"base64 tar in a script stub", records({good, run_sh}, {{"prefix", "#!/bin/sh\nexit 0\n"},
                                                                 {"prefix_archive", with(other_build, {{"format", "base64"}})}}),
         "Zip archive inconsistent: 2817 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"mtree lines in a script stub",
         records({good, run_sh}, {{"prefix", "#!/bin/sh\nexit 0\n"},
                                  {"prefix_archive", {{"format", "mtree"}, {"name", "Glisso_Dolphin.exe"}, {"data", "/bin/sh"}}}}),
         "Zip archive inconsistent: 68 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"script stub before the entries", records({good, run_sh}, {{"prefix", "#!/bin/sh\necho stub\nexit 0\n"}}),
         "Zip archive inconsistent: 27 bytes before Glisso_Dolphin.exe belong to no entry"},
        {"PE stub before the entries", records({good, run_sh}, {{"prefix", std::string("MZP\0", 4) + std::string(124, '\0')}}),
         "Zip archive inconsistent: 128 bytes before Glisso_Dolphin.exe belong to no entry"},
        // With the tar header's checksum forced by what follows the first local header, bsdtar (file
        // and pipe) reads a tar: a pax record naming Glisso_Dolphin.exe, then the other build.
        {"tar header at byte 0 completed by the first local extra field",
         records({with(with(good, {{"name", "Sys/a.bin"}}), {{"tar_at_start", with(other_build, {{"in", "extra"}})}}), good, run_sh}),
         "Not a zip archive: its first 512 bytes are a tar header as well"},
        {"tar header at byte 0 completed by the first entry's data",
         records({with(good, {{"name", "Sys/a.bin"}, {"descriptor", true}, {"local", {{"crc", 0}, {"compressed_size", 0}, {"size", 0}}},
                              {"tar_at_start", with(other_build, {{"in", "data"}})}}),
                  good, run_sh}),
         "Not a zip archive: its first 512 bytes are a tar header as well"},
        // 7-Zip reads these bytes (told the type) as an image holding another Glisso_Dolphin.exe.
        {"ISO 9660 volume descriptor at 32 KiB",
         records({good, with(good, {{"name", "Sys/disc.iso"}, {"parts", {{{"iso9660", other_build}}}}}), run_sh}),
         "Not a zip archive: it holds the signature of ISO 9660 at byte 32769"},
        // bsdtar looks for a 7z behind a stub only in a file that begins as an ELF or PE program:
        // in the first entry's data of a file that begins as a zip, every reader reads the zip.
        {"7z archive 156 KiB into the first entry",
         records({with(good, {{"name", "Sys/pad.bin"}, {"parts", {{{"pad_to", 0x27000}}, {{"7z", other_build}}}}}), good, run_sh}),
         ""},
        // No reader here takes it for a tar without the checksum; 7-Zip's table looks for "ustar" there.
        {"tar signature at byte 257 in the first entry",
         records({with(good, {{"name", "Sys/pad.bin"}, {"parts", {{{"pad_to", 257}}, std::string("ustar\0" "00", 8)}}}), good, run_sh}),
         "Not a zip archive: it holds the signature of tar at byte 257"},
        // The checksum field as libarchive and 7-Zip also take it: the bytes summed as signed
        // chars, or the number in base-256.
        {"tar header at byte 0 whose checksum is the signed sum",
         records({with(with(good, {{"name", "Sys/a.bin"}}), {{"tar_at_start", with(other_build, {{"in", "extra"}, {"checksum", "signed"}})}}),
                  good, run_sh}),
         "Not a zip archive: its first 512 bytes are a tar header as well"},
        {"tar header at byte 0 whose checksum is in base-256",
         records({with(with(good, {{"name", "Sys/a.bin"}}), {{"tar_at_start", with(other_build, {{"in", "extra"}, {"checksum", "base256"}})}}),
                  good, run_sh}),
         "Not a zip archive: its first 512 bytes are a tar header as well"},
        // Names. Non-ASCII folder and file names from every tool: Info-ZIP writes them with neither
        // the UTF-8 flag nor a Unicode Path field, which zipfile reads as code page 437 (its fixed
        // renaming, checked above), the others flag them.
        {"info-zip, non-ASCII names", info_zip_of({}, non_ascii), ""},
        {"info-zip -UN=UTF8, non-ASCII names", info_zip_of({"-UN=UTF8"}, non_ascii), ""},
        {"python, non-ASCII names", fixture({{"entries", json::array({entry("Café Ünïcødé/", "", 040755),
                                                                      entry("Café Ünïcødé/naïve.txt", "a", 0100644),
                                                                      entry("日本語/ファイル.ini", "b", 0100644),
                                                                      entry("Glisso_Dolphin.exe", "bin", 0100755)})}}), ""},
        {"bsdtar, non-ASCII names", tool("LC_ALL=C.UTF-8 bsdtar -a -cf \"$0\" .", non_ascii), ""},
        {"7-zip, non-ASCII names", tool("LC_ALL=C.UTF-8 7z a -bd -tzip \"$0\" . > /dev/null", non_ascii), ""},
        // unzip drops control bytes: the other build lands on Glisso_Dolphin.exe.
        {"control byte in a name", records({good, with(good, {{"name", "Glisso_Dolphin\u0007.exe"}, {"data", "other bld!"}})}),
         "Damaged zip entry name: Glisso_Dolphin\\x07.exe holds a control character"},
        {"DEL in a name", records({good, with(good, {{"name", "Glisso_Dolphin\u007f.exe"}, {"data", "other bld!"}})}),
         "Damaged zip entry name: Glisso_Dolphin\\x7f.exe holds a control character"},
        {"C1 control in a flagged name", records({good, with(run_sh, {{"name", "run\u0085.sh"}, {"flags", 0x800}})}),
         "Damaged zip entry name: run\\xc2\\x85.sh holds a control character"},
        // unzip drops the byte 0xFF: run\xff.sh lands on run.sh; zipfile and bsdtar fail.
        {"flagged name that is not UTF-8",
         records({good, run_sh, with(run_sh, {{"name_bytes", "run\u00ff.sh"}, {"flags", 0x800}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Damaged zip entry name: run\\xff.sh is not UTF-8"},
        // zipfile reads byte 0x82 as é (code page 437): it lands on the flagged café.sh.
        {"name without the flag that is not UTF-8",
         records({with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}}),
                  with(run_sh, {{"name_bytes", "caf\u0082.sh"}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Damaged zip entry name: caf\\x82.sh is not UTF-8"},
        // bsdtar from a pipe goes by the local header's flag, the others by the directory's.
        {"UTF-8 flag in the local header only", records({good, with(run_sh, {{"name", "café.sh"}, {"local", {{"flags", 0x800}}}})}),
         "Zip archive inconsistent: local header of café.sh disagrees on its UTF-8 flag"},
        // zipfile reads the unflagged UTF-8 bytes of é as ├⌐, the flagged entry's name.
        {"name without the flag whose code page 437 reading is another entry's",
         records({with(run_sh, {{"name", "run├⌐.sh"}, {"flags", 0x800}}),
                  with(run_sh, {{"name", "runé.sh"}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Zip archive inconsistent: run├⌐.sh and runé.sh land on the same file"},
        // bsdtar composes a flagged decomposed name: one file holding the other build.
        {"decomposed name beside the composed one",
         records({with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}}),
                  with(run_sh, {{"name", "cafe\u0301.sh"}, {"flags", 0x800}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Zip archive inconsistent: café.sh and cafe\u0301.sh land on the same file"},
        // bsdtar makes café a folder for the decomposed entry and fails the file, or the reverse.
        {"decomposed folder over the composed file",
         records({good, with(run_sh, {{"name", "café"}, {"flags", 0x800}}),
                  with(run_sh, {{"name", "cafe\u0301/run.sh"}, {"flags", 0x800}})}),
         "zip entries café and cafe\u0301/run.sh make one path a file and a folder"},
        // bsdtar composes both folders' names: one folder holding both files, two for the others.
        {"decomposed folder beside the composed one",
         records({good, with(run_sh, {{"name", "\u1100\u1161/run.sh"}, {"flags", 0x800}}),
                  with(run_sh, {{"name", "\uac00/other.sh"}, {"flags", 0x800}})}),
         "Zip archive inconsistent: \u1100\u1161/run.sh and \uac00/other.sh land on the same folder"},
        {"decomposed folder entry beside the composed one's file",
         records({good, with(run_sh, {{"name", "caf\u00e9/"}, {"flags", 0x800}, {"data", ""}, {"central", {{"attributes", 040755 << 16}}}}),
                  with(run_sh, {{"name", "cafe\u0301/run.sh"}, {"flags", 0x800}})}),
         "Zip archive inconsistent: caf\u00e9/ and cafe\u0301/run.sh land on the same folder"},
        // unzip reads it in code page 437 and writes Latin-1 bytes: another name than ours.
        {"unflagged non-ASCII name from MS-DOS", records({good, with(run_sh, {{"name", "café.sh"}, {"made_on", 0}})}),
         "Damaged zip entry name: café.sh is in an MS-DOS code page (not flagged as UTF-8)"},
        // unzip makes a folder of it, the others the file Sys.
        {"name ending in a '.' part", records({good, with(run_sh, {{"name", "Sys/."}})}),
         "Damaged zip entry name: Sys/. ends in a '.' part, which readers take differently"},
        // unzip writes 0444, bsdtar and 7-Zip a file its owner may write.
        {"read-only file from a Unix-less host",
         records({good, with(run_sh, {{"made_on", 14}, {"central", {{"attributes", 1}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions r-- from unzip, rw- from bsdtar, rw- from 7-Zip and r-- "
         "from Go (attributes 0x00000001 of host 14), which readers take differently"},
        // unzip cuts ";1": the other build lands on run.sh.
        {"name with a version ending", records({good, run_sh, with(run_sh, {{"name", "run.sh;1"}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Damaged zip entry name: run.sh;1 ends in a version that unzip drops"},
        {"name part longer than any file system takes",
         records({good, with(run_sh, {{"name", "Sys/" + std::string(256, 'n')}})}),
         "Damaged zip entry name: Sys/" + std::string(116, 'n') + "... has a part longer than any file system takes (256 bytes)"},
        {"name longer than any file system takes", records({good, with(run_sh, {{"name", long_name}})}),
         "Damaged zip entry name: " + long_name.substr(0, 120) + "... is longer than any file system takes (" + std::to_string(long_name.size()) + " bytes)"},

        // Flagged names from MS-DOS whose directory entry has no extra field, as Java's jar writes
        // them: unzip writes them in Latin-1 of code page 437, its fixed renaming. U+0718 is
        // 0xDC 0x98 there, which unzip writes as '_' and nothing: Glisso_Dolphin.exe.
        {"flagged name from MS-DOS that unzip writes as another entry's",
         records({good, with(good, {{"name", "Glisso\u0718Dolphin.exe"}, {"flags", 0x800}, {"made_on", 0},
                                    {"central", {{"attributes", 0}}}, {"data", "other bld!"}})}),
         "Zip archive inconsistent: Glisso_Dolphin.exe and Glisso\u0718Dolphin.exe land on the same file"},
        // é and Ω end in the same byte, and unzip writes both lead bytes as '+'.
        {"two flagged names from MS-DOS that unzip writes as one",
         records({with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}, {"made_on", 0}}),
                  with(run_sh, {{"name", "caf\u03a9.sh"}, {"flags", 0x800}, {"made_on", 0}, {"data", "#!/bin/sh\necho othr\n"}})}),
         "Zip archive inconsistent: café.sh and caf\u03a9.sh land on the same file"},
        {"flagged non-ASCII names from MS-DOS", records({good, with(run_sh, {{"name", "Café/naïve.sh"}, {"flags", 0x800}, {"made_on", 0},
                                                                           {"central", {{"attributes", 0}}}})}), ""},
        // With an extra field in the directory entry unzip takes the flagged name as it stands.
        {"flagged non-ASCII name from MS-DOS with a directory extra field",
         records({good, with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}, {"made_on", 0},
                                      {"extra", {{"local", {{{"id", 0x5455}, {"data", std::string("\1\0\0\0\0", 5)}}}},
                                                 {"central", {{{"id", 0x5455}, {"data", std::string("\1\0\0\0\0", 5)}}}}}}})}),
         ""},
        {"jar, non-ASCII names", fixture_file("jar-non-ascii.jar"), ""},
        // jar marks its first entry with an extra field: without a manifest that is a non-ASCII
        // folder, which unzip then takes as it stands, and the names in it in code page 437.
        {"jar without a manifest, non-ASCII names", fixture_file("jar-non-ascii-no-manifest.jar"),
         "Zip archive inconsistent: readers take the names of Café Ünïcødé/ and Café Ünïcødé/naïve.txt from different code pages"},
        // The flag alike: zipfile takes the unflagged name in code page 437, the flagged one as it stands.
        {"flagged and unflagged non-ASCII names in one folder",
         records({good, with(run_sh, {{"name", "Café/a.sh"}, {"flags", 0x800}}), with(run_sh, {{"name", "Café/b.sh"}})}),
         "Zip archive inconsistent: readers take the names of Café/a.sh and Café/b.sh from different code pages"},

        // Hosts, attributes and links. unzip makes a link of these hosts' attributes.
        {"attributes of VMS", records({good, with(run_sh, {{"made_on", 2}, {"central", {{"attributes", 0120777u << 16}}}})}),
         "Zip feature not supported: attributes of host 2 in run.sh"},
        {"attributes of Atari", records({good, with(run_sh, {{"made_on", 5}, {"central", {{"attributes", 0120777u << 16}}}})}),
         "Zip feature not supported: attributes of host 5 in run.sh"},
        {"attributes of OS/2", records({good, with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}, {"made_on", 6}})}),
         "Zip feature not supported: attributes of host 6 in café.sh"},
        {"attributes of BeOS", records({good, with(run_sh, {{"made_on", 16}, {"central", {{"attributes", 0120777u << 16}}}})}),
         "Zip feature not supported: attributes of host 16 in run.sh"},
        {"attributes of AtheOS", records({good, with(run_sh, {{"made_on", 30}, {"central", {{"attributes", 0120777u << 16}}}})}),
         "Zip feature not supported: attributes of host 30 in run.sh"},
        // unzip takes the upper bits on MS-DOS when their owner bits agree with the read-only bit,
        // 7-Zip on MS-DOS and NTFS with bit 15: a link.
        {"link mode from MS-DOS with owner bits 0600",
         records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 0120600u << 16}}}})}),
         "Zip archive inconsistent: run.sh is a link, which cannot be installed as the archive means it"},
        {"link mode from NTFS with 7-Zip's Unix bit",
         records({good, with(run_sh, {{"made_on", 11}, {"central", {{"attributes", 0120777u << 16 | 0x8000}}}})}),
         "Zip archive inconsistent: run.sh is a link, which cannot be installed as the archive means it"},
        // unzip writes 0600, bsdtar 0664, 7-Zip 0644: the owner may read and write it with each.
        {"file mode from MS-DOS with owner bits 0600",
         records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 0100600u << 16}}}})}), ""},
        {"file mode from MS-DOS 0644", records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 0100644u << 16}}}})}), ""},
        {"file mode from NTFS with 7-Zip's Unix bit, 0600",
         records({good, with(run_sh, {{"made_on", 11}, {"central", {{"attributes", 0100600u << 16 | 0x8000}}}})}), ""},
        // 7-Zip makes a program of it, unzip and bsdtar a file: unzip takes a mode from MS-DOS only
        // where its owner bits agree with the read-only bit.
        {"program mode from MS-DOS with 7-Zip's Unix bit",
         records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 0100755u << 16 | 0x8000}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions rw- from unzip, rw- from bsdtar, rwx from 7-Zip and rw- "
         "from Go (attributes 0x81ed8000 of host 0), which readers take differently"},
        // unzip writes it with no permissions, the others read and write.
        {"read-only file from Unix without a mode", records({good, with(run_sh, {{"central", {{"attributes", 1}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions --- from unzip, rw- from bsdtar, rw- from 7-Zip and --- "
         "from Go (attributes 0x00000001 of host 3), which readers take differently"},
        {"file from Unix without a mode", records({good, with(run_sh, {{"central", {{"attributes", 0}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions --- from unzip, rw- from bsdtar, rw- from 7-Zip and --- "
         "from Go (attributes 0x00000000 of host 3), which readers take differently"},
        // We and unzip write it with no permissions, bsdtar with 0644.
        {"file that its owner cannot read", records({good, with(run_sh, {{"central", {{"attributes", 0100000u << 16}}}})}),
         "Zip archive inconsistent: run.sh is unreadable by its attributes"},
        {"read-only file from MS-DOS", records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 1}}}})}), ""},
        // Go's archive/zip takes no permissions from host 10 (NTFS by PKWARE's number, TOPS-20 by
        // Info-ZIP's and Go's): a Go program writes the file 0000, the others one its owner may write.
        {"file from host 10", records({good, with(run_sh, {{"made_on", 10}, {"central", {{"attributes", 0x20}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions rw- from unzip, rw- from bsdtar, rw- from 7-Zip and --- "
         "from Go (attributes 0x00000020 of host 10), which readers take differently"},
        // Go alone takes a Unix mode from OS X: a program to Go, a plain file to the others.
        {"program mode from OS X", records({good, with(run_sh, {{"made_on", 19}, {"central", {{"attributes", 0100755u << 16}}}})}),
         "Zip archive inconsistent: run.sh gets the owner permissions rw- from unzip, rw- from bsdtar, rw- from 7-Zip and rwx "
         "from Go (attributes 0x81ed0000 of host 19), which readers take differently"},
        {"file mode from OS X 0644", records({good, with(run_sh, {{"made_on", 19}, {"central", {{"attributes", 0100644u << 16}}}})}), ""},
        {"entry with the MS-DOS volume label bit", records({good, with(run_sh, {{"made_on", 0}, {"central", {{"attributes", 0x28}}}})}),
         "Zip archive inconsistent: run.sh is an MS-DOS volume label by its attributes"},
        {"file entry with the MS-DOS folder bit", records({good, with(run_sh, {{"central", {{"attributes", 0100644u << 16 | 0x10}}}})}),
         "Zip archive inconsistent: run.sh is a folder by its attributes and a file by its name"},
        {"folder entry with a file's mode", records({good, with(good, {{"name", "Sys/"}, {"data", ""}})}),
         "Zip archive inconsistent: Sys/ is a file by its attributes and a folder by its name"},
        // Every reader makes a link; we would write a file holding its target.
        {"info-zip -y, a link", with_link("zip -q -X -y \"$0\""), link_refused},
        {"bsdtar, a link", with_link("bsdtar --format zip -cf \"$0\""), link_refused},
        {"7-zip, a link", with_link("7z a -bd -tzip \"$0\""), link_refused},

        // Extra fields: bsdtar takes a type and mode from its own 0x6c78, unzip a link or a mode
        // from 0x756e where the attributes are 0.
        {"bsdtar's experimental fields", tool("bsdtar --format zip --options zip:experimental -cf \"$0\" Glisso_Dolphin.exe",
                                              {{"Glisso_Dolphin.exe", "bin"}}),
         "Zip feature not supported: extra field 0x6c78 in the local header of Glisso_Dolphin.exe"},
        {"0x6c78 field in the directory entry",
         records({good, with(run_sh, {{"extra", {{"local", json::array()}, {"central", {{{"id", 0x6c78}, {"data", std::string("\1\0\0\x41\0\0", 6)}}}}}}})}),
         "Zip feature not supported: extra field 0x6c78 in the directory entry of run.sh"},
        {"0x756e field naming a link where the attributes are 0",
         records({good, with(run_sh, {{"central", {{"attributes", 0}}},
                                      {"extra", {{"local", json::array()},
                                                 {"central", {{{"id", 0x756e}, {"data", std::string("\0\0\0\0", 4) + "\u00ff\u00a1" + std::string(8, '\0') + "/etc/passwd"}}}}}}})}),
         "Zip feature not supported: extra field 0x756e in the directory entry of run.sh"},
        {"timestamp field with a flag bit it does not have",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 0x5455}, {"data", std::string("\x09\0\0\0\0", 5)}}}}, {"central", json::array()}}}})}),
         "Not a zip archive: extra field 0x5455 of the local header of run.sh is not in its form"},
        // bsdtar fails a local field that gives fewer times than it flags.
        {"timestamp field shorter than its flags",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 0x5455}, {"data", std::string("\x03\0\0\0\0", 5)}}}}, {"central", json::array()}}}})}),
         "Not a zip archive: extra field 0x5455 of the local header of run.sh is not in its form"},
        {"ZIP64 field where no value holds the marker",
         records({good, with(run_sh, {{"extra", {{"local", json::array()}, {"central", {{{"id", 1}, {"data", std::string(8, '\0')}}}}}}})}),
         "Not a zip archive: extra field 0x0001 of the directory entry of run.sh is not in its form"},
        // No reader takes sizes from it where the classic ones hold no marker, and still they are the directory's.
        {"local ZIP64 field with other sizes",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 1}, {"data", std::string("\x63\0\0\0\0\0\0\0\x63\0\0\0\0\0\0\0", 16)}}}},
                                                 {"central", json::array()}}}})}),
         "Zip archive inconsistent: local header of run.sh disagrees on its sizes"},
        // unzip reads the local header's name in Latin-1 and the directory's as it stands, warns
        // and exits with an error.
        {"flagged name from MS-DOS with an extra field in the local header only",
         records({good, with(run_sh, {{"name", "café.sh"}, {"flags", 0x800}, {"made_on", 0},
                                      {"extra", {{"local", {{{"id", 0x5455}, {"data", std::string("\1\0\0\0\0", 5)}}}}, {"central", json::array()}}}})}),
         "Zip archive inconsistent: local header of café.sh disagrees on its extra fields, by which unzip reads its name"},
        // bsdtar from a pipe finds the end of stored data only by the descriptor's signature: it
        // fails, or stops there and exits 0 without the entries after it.
        {"stored entry with a data descriptor that has no signature",
         records({with(run_sh, {{"method", "stored"}, {"descriptor", {{"signature", false}}}}), good}),
         "Zip archive inconsistent: the data descriptor of run.sh has no signature"},
        // unzip skips an entry whose directory entry needs a version above 4.6; no reader goes by
        // the local header's.
        {"version 5.0 needed", records({good, with(run_sh, {{"central", {{"version", 50}}}})}), "Zip format version 5.0 not supported"},
        {"version 5.0 needed by the local header", records({good, with(run_sh, {{"local", {{"version", 50}}}})}), ""},
        // 7-Zip cannot open it as a zip.
        {"empty archive with a ZIP64 end record", fixture({{"entries", json::array()}, {"zip64", true}}),
         "Not a zip archive: an empty archive with a ZIP64 end record"},
        // unzip writes one file `Sys\run.sh` from Unix, bsdtar run.sh in Sys, zipfile and 7-Zip the one file.
        {"name holding a backslash", records({good, with(run_sh, {{"name", "Sys\\run.sh"}})}),
         "Damaged zip entry name: Sys\\run.sh holds a backslash, which readers take differently"},
        // unzip reads every data descriptor after a Unicode Path field it reads as one with 64-bit
        // sizes: the entry then overlaps the next record and unzip stops ("possible zip bomb").
        {"Unicode Path field and a data descriptor",
         records({good, with(run_sh, {{"name", "가.sh"}, {"unicode_path", "가.sh"}, {"descriptor", true}})}),
         "Zip feature not supported: the Unicode Path field of 가.sh in an archive with data descriptors"},
        {"Unicode Path field, then a data descriptor in an entry without extra fields",
         records({with(good, {{"unicode_path", "Glisso_Dolphin.exe"}}), with(run_sh, {{"descriptor", true}})}),
         "Zip feature not supported: the Unicode Path field of Glisso_Dolphin.exe in an archive with data descriptors"},
        // unzip reads no Unicode Path of a name flagged UTF-8.
        {"Unicode Path field and a data descriptor, name flagged UTF-8",
         records({good, with(run_sh, {{"name", "가.sh"}, {"flags", 0x800}, {"unicode_path", "가.sh"}, {"descriptor", true}})}), ""},
        {"Unicode Path field of another version",
         records({good, with(run_sh, {{"extra", {{"local", json::array()}, {"central", {{{"id", 0x7075}, {"data", std::string("\2\0\0\0\0run.sh", 11)}}}}}}})}),
         "Zip archive inconsistent: the Unicode Path field of run.sh names another entry"},

        // More of what real tools write by default: Info-ZIP's own extra fields, Python's
        // writestr (a mode without its type), bsdtar in the C locale, 10,000 entries in one
        // folder, archives of empty folders only.
        {"info-zip with its extra fields", tool("zip -q -r \"$0\" ."), ""},
        {"info-zip with its extra fields, non-ASCII names", tool("zip -q -r \"$0\" .", non_ascii), ""},
        {"python writestr", tool("/usr/bin/python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                                 "  z.writestr(\"Glisso_Dolphin.exe\", \"bin\"); z.writestr(\"Sys/\", \"\"); z.writestr(\"Sys/a.txt\", \"a\")' \"$0\""),
         ""},
        {"bsdtar in the C locale, non-ASCII names", tool("LC_ALL=C bsdtar -a -cf \"$0\" .", non_ascii), ""},
        {"info-zip, 10,000 entries in one folder", info_zip_of({}, many), ""},
        {"info-zip, empty folders only", info_zip_of({}, folders), ""},
        {"bsdtar, empty folders only", tool("bsdtar -a -cf \"$0\" .", folders), ""},
        {"7-zip, empty folders only", tool("7z a -bd -tzip \"$0\" . > /dev/null", folders), ""},
        {"python, empty folders only", fixture({{"entries", json::array({entry("a/", "", 040755), entry("b/c/", "", 040755)})}}), ""},

        // Python's zipfile on Windows: host 0 with Windows' st_mode (0o100666, 0o100777 for a
        // program, 0o100444 read-only, 0o40777 for a folder) and 0o600 from writestr, a folder of
        // writestr as an empty deflate stream. unzip writes 0666 or 0600, bsdtar 0664, 7-Zip 0644:
        // every owner may read and write, none execute. pip's own wheel is made so.
        {"python on Windows, make_archive and writestr",
         [=, tree = shared_tree({})](auto& out, auto& scratch) {
             make_tree(scratch, *tree);
             fs::permissions(scratch / "Sys/zeros.bin", fs::perms(0444));
             return run_program({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/launcher/src/install/zip_python_on_windows.py",
                                 out.string(), scratch.string(), "User/notes.txt=hello", "User/Config/="});
         },
         ""},
        // zip 2.3's older Unix field: the ids in the local header, nothing in the directory.
        {"info-zip 2.3's older Unix field",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 0x7855}, {"data", "\u00e8\x03\u00e8\x03"}}}},
                                                 {"central", {{{"id", 0x7855}, {"data", ""}}}}}}})}),
         ""},
        // zip 1.x's and old OS X tools' Unix field: two times, and the ids in the local header only.
        {"info-zip 1.x's Unix times field",
         records({good, with(run_sh, {{"extra", {{"local", {{{"id", 0x5855}, {"data", "\u00d7J\u00f9Y\u008dI\u00f9Y\u00f5\x01\x14\x01"}}}},
                                                 {"central", {{{"id", 0x5855}, {"data", "\u00d7J\u00f9Y\u008dI\u00f9Y"}}}}}}})}),
         ""},
        {"Unix times field with ids in the directory",
         records({good, with(run_sh, {{"extra", {{"local", json::array()},
                                                 {"central", {{{"id", 0x5855}, {"data", "\u00d7J\u00f9Y\u008dI\u00f9Y\u00f5\x01\x14\x01"}}}}}}})}),
         "Not a zip archive: extra field 0x5855 of the directory entry of run.sh is not in its form"},
        {"older Unix field with ids in the directory",
         records({good, with(run_sh, {{"extra", {{"local", json::array()},
                                                 {"central", {{{"id", 0x7855}, {"data", "\u00e8\x03\u00e8\x03"}}}}}}})}),
         "Not a zip archive: extra field 0x7855 of the directory entry of run.sh is not in its form"},
        // Some readers write a folder's bytes as a file in its place, and its files then fail.
        {"folder entry holding bytes",
         records({with(good, {{"name", "Sys/"}, {"data", "other bld!"}, {"central", {{"attributes", 040755u << 16 | 0x10}}}}), run_sh}),
         "Zip archive inconsistent: the folder Sys/ holds 10 bytes"},
        {"folder entry of no bytes whose deflate stream gives some",
         records({with(good, {{"name", "Sys/"}, {"data", ""}, {"method", "deflate"}, {"deflate_of", "other bld!"},
                              {"central", {{"attributes", 040755u << 16 | 0x10}}}}),
                  run_sh}),
         "Zip archive inconsistent: Sys/ holds more than its declared 0 bytes"},
        // unzip writes a file whose internal attributes have bit 2 with no permissions.
        {"internal attributes with bit 2", records({good, with(run_sh, {{"central", {{"internal", 4}}}})}),
         "Zip archive inconsistent: run.sh has the internal attributes 0x0004, which readers take differently"},
        {"internal attributes with the text bit", records({good, with(run_sh, {{"central", {{"internal", 1}}}})}), ""},
        // unzip fails ("missing 8589934325 bytes").
        {"ZIP64 locator counting no disk", fixture({{"entries", real}, {"zip64", true}, {"locator_disks", 0}}),
         "Multi-disk zip archives not supported"},
        // No reader reads them.
        {"ZIP64 end record with versions no tool writes",
         fixture({{"entries", real}, {"zip64", true}, {"end64_versions", {0xffff, 0xffff}}}), ""},

        // Names as Windows, the launcher's home, would write them otherwise: one file or folder for
        // two names (readers here write both), a name without its trailing dot or space, a
        // device, a data stream.
        {"names that differ only in case",
         records({good, with(good, {{"name", "glisso_dolphin.exe"}, {"data", "other bld!"}})}),
         "zip entries Glisso_Dolphin.exe and glisso_dolphin.exe differ only in case, which Windows takes for one name"},
        {"folders that differ only in case",
         records({with(good, {{"name", "Sys/a.txt"}}), with(good, {{"name", "SYS/b.txt"}, {"data", "other bld!"}})}),
         "zip entries Sys/a.txt and SYS/b.txt differ only in case, which Windows takes for one name"},
        {"non-ASCII names that differ only in case",
         records({with(good, {{"name", "Café/a.txt"}, {"flags", 0x800}}), with(good, {{"name", "CAFÉ/b.txt"}, {"flags", 0x800}})}),
         "zip entries Café/a.txt and CAFÉ/b.txt differ only in case, which Windows takes for one name"},
        {"name ending in a dot", records({good, with(run_sh, {{"name", "run.sh."}})}),
         "Damaged zip entry name: run.sh. has a part ending in a dot or a space, which Windows drops"},
        {"folder name ending in a space", records({good, with(run_sh, {{"name", "Sys /run.sh"}})}),
         "Damaged zip entry name: Sys /run.sh has a part ending in a dot or a space, which Windows drops"},
        {"Windows device name", records({good, with(run_sh, {{"name", "Sys/nul.txt"}})}),
         "Damaged zip entry name: Sys/nul.txt names a Windows device"},
        {"Windows device name as a folder", records({good, with(run_sh, {{"name", "COM1/run.sh"}})}),
         "Damaged zip entry name: COM1/run.sh names a Windows device"},
        {"colon in a later part", records({good, with(run_sh, {{"name", "Sys/run.sh:hidden"}})}),
         "Damaged zip entry name: Sys/run.sh:hidden holds a ':', which names a data stream on Windows"},
    };
    return cases;
}

// Each row is a test of its own: every row runs five other readers, and one test for the whole
// table would take minutes on a busy machine.
class OneReadingOrRefusalSideBySideWithOtherReaders : public ::testing::TestWithParam<SideBySideCase> {};

TEST_P(OneReadingOrRefusalSideBySideWithOtherReaders, Row) {
    const SideBySideCase& c = GetParam();
    auto built = build_archive(c.build);
    const TempDir& dir = built->dir;
    const OtherReading unzip = unzip_reading(built->archive, dir / "unzip");
    const std::vector<std::pair<std::string, OtherReading>> others = {
        {"zipfile", zipfile_reading(built->archive, dir / "zipfile")},
        {"bsdtar", bsdtar_reading(built->archive, dir / "bsdtar", false)},
        {"bsdtar from a pipe", bsdtar_reading(built->archive, dir / "bsdtar-pipe", true)},
        {"7z", sevenzip_reading(built->archive, dir / "7z")},
    };
    std::string readings = "unzip" + std::string(unzip.clean ? ":" : " (failed):") + shown_tree(unzip.tree);
    for (const auto& [reader, reading] : others)
        readings += "\n" + reader + (reading.clean ? ":" : " (failed):") + shown_tree(reading.tree);
    SCOPED_TRACE(readings);
    auto extracted = extract_zip(built->archive, dir / "ours");
    if (extracted) {
        const Tree ours = snapshot(dir / "ours");
        common::Fd fd(::open(built->archive.c_str(), O_RDONLY | O_CLOEXEC));
        const auto entries = read_archive(fd.get());
        ASSERT_TRUE(entries);
        // Names every reader takes as they stand need no reader's list of them.
        const bool renamed_by_some = std::any_of(entries->begin(), entries->end(),
                                                 [](const CentralEntry& e) { return !read_alike(e.name); });
        EXPECT_TRUE(unzip.clean) << "unzip: " << unzip.output;
        // Files' modes too, as far as we take them: the owner's bits; group and others get the
        // owner's read and execute bits.
        for (const auto& [path, node] : ours)
            if (node.type == 'f') EXPECT_EQ(node.mode & 077, ((node.mode >> 6) & 5) * 011) << path;
        const auto unzips = renamed_by_some ? names_read_by("unzip", built->archive) : std::nullopt;
        EXPECT_EQ(applied_modes(unzips ? renamed(ours, *entries, *unzips) : ours), applied_modes(unzip.tree));
        for (const auto& [reader, reading] : others) {
            if (reader == c.unread_by) {
                EXPECT_FALSE(reading.clean);
                EXPECT_EQ(reading.tree, Tree{});
                continue;
            }
            EXPECT_TRUE(reading.clean) << reader << ": " << reading.output;
            const auto theirs = renamed_by_some ? names_read_by(reader, built->archive) : std::nullopt;
            // zipfile applies no modes, and bsdtar from a pipe sees none.
            const auto compared = reader == "bsdtar" || reader == "7z" ? applied_modes : without_modes;
            EXPECT_EQ(compared(theirs ? renamed(ours, *entries, *theirs) : ours), compared(reading.tree)) << reader;
        }
        if (!c.error.empty()) ADD_FAILURE() << "unpacked:" << shown_tree(ours);
        return;
    }
    EXPECT_EQ(extracted.error().text(), c.error);
    EXPECT_EQ(extracted.error().os_code(), 0);  // worded as a damaged archive, never as the disk's fault
    EXPECT_FALSE(fs::exists(dir / "ours"));
}

INSTANTIATE_TEST_SUITE_P(ExtractZip, OneReadingOrRefusalSideBySideWithOtherReaders, ::testing::ValuesIn(side_by_side_cases()),
                         [](const ::testing::TestParamInfo<SideBySideCase>& info) {
                             std::string name = fmt::format("{:03}_", info.index);
                             for (const char ch : info.param.label)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// More than 65535 entries without a ZIP64 record: the 16-bit count wrapped to 1. The directory is
// read whole, so every entry is unpacked, as unzip does; never one of them as a whole install.
TEST(ExtractZip, AWrappedEntryCountStillUnpacksEveryEntry) {
    TempDir dir;
    constexpr int kEntries = 65537;
    json entries = json::array();
    for (int i = 0; i < kEntries; ++i)
        entries.push_back(entry(fmt::format("Sys/{}/{}.txt", i / 1000, i), std::to_string(i), 0100644, "stored"));
    ASSERT_EQ(python_zip(dir / "many.zip", {{"entries", entries}, {"drop_zip64", true}}), 0);
    EXPECT_EQ(unzip_test(dir / "many.zip").status, 0);

    auto extracted = extract_zip(dir / "many.zip", dir / "out");
    ASSERT_TRUE(extracted) << extracted.error().text();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, static_cast<std::size_t>(kEntries));
    EXPECT_EQ(read_file(dir / "out" / "Sys" / "65" / "65536.txt"), "65536");
    EXPECT_EQ(read_file(dir / "out" / "Sys" / "0" / "0.txt"), "0");
}

// However much an entry's data would inflate to, no more than its declared size is handed on.
TEST(ExtractZip, AnEntryIsReadNoFurtherThanItsDeclaredSize) {
    TempDir dir;
    json spec = {{"entries", json::array({{{"name", "bomb.bin"}, {"zeros", 64 << 20}, {"mode", 0100644}}})},
                 {"declare_size", {"bomb.bin", 1000}}};
    ASSERT_EQ(python_zip(dir / "bomb.zip", spec), 0);
    common::Fd fd(::open((dir / "bomb.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto entries = read_archive(fd.get());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    std::uint64_t handed = 0;
    auto read = read_entry_data(fd.get(), entries->front(), 4096, [&](const char*, std::size_t size) {
        handed += size;
        return common::Result<void>{};
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "Zip archive inconsistent: bomb.bin holds more than its declared 1000 bytes");
    EXPECT_LE(handed, 1000u);
}

TEST(ExtractZip, AnInconsistentButValidArchiveStillExtracts) {
    TempDir dir;
    json spec = {{"entries", sample_entries()}, {"inconsistent", true}};
    ASSERT_EQ(python_zip(dir / "a.zip", spec), 0);
    auto extracted = extract_zip(dir / "a.zip", dir / "out");
    ASSERT_TRUE(extracted) << extracted.error().text();
    EXPECT_EQ(read_file(dir / "out" / "User" / "Config" / "Dolphin.ini"), "[Core]\n");
}

// Files may be written at once, but what lands is what archive order gives: a later entry that
// reaches the same file replaces it, a file in the way of a later entry's folder fails that entry,
// and of two failing entries the first one's error is the result. The first entry of each pair is
// large, so that written side by side the later one would finish first.
TEST(ExtractZip, FilesWrittenAtOnceEndAsInArchiveOrder) {
    struct Case {
        std::string label;
        json spec;
        std::string error_part;  // empty: the extraction succeeds
    };
    const auto around = [](std::vector<json> middle) {
        json entries = json::array();
        for (int i = 0; i < 8; ++i) entries.push_back(entry(fmt::format("before/{}.txt", i), "before", 0100644));
        for (auto& e : middle) entries.push_back(std::move(e));
        for (int i = 0; i < 8; ++i) entries.push_back(entry(fmt::format("after/{}.txt", i), "after", 0100644));
        return json{{"entries", entries}};
    };
    std::vector<Case> cases;
    // On a file system that folds case (Windows') these are one file: refused before anything is written.
    cases.push_back({"names that differ only in case",
                     around({entry("B.txt", big_text(8 << 20), 0100644), entry("b.txt", "second", 0100644)}),
                     "zip entries B.txt and b.txt differ only in case, which Windows takes for one name"});
    cases.push_back({"same file, reached twice",
                     around({entry("b.txt", big_text(8 << 20), 0100644), entry("x/../b.txt", "second", 0100644)}),
                     "b.txt and x/../b.txt land on the same file"});
    cases.push_back({"a file where a later entry needs a folder",
                     around({entry("a", big_text(8 << 20), 0100644), entry("a/c.txt", "c", 0100644)}),
                     "zip entries a and a/c.txt make one path a file and a folder"});
    json two_failures =
        around({entry("big.bin", big_text(8 << 20), 0100644), entry("bad.txt", "stored bytes", 0100644, "stored")});
    two_failures["declare_size"] = {"big.bin", 9 << 20};
    two_failures["corrupt"] = "bad.txt";
    cases.push_back({"two failing entries", two_failures, "big.bin holds fewer than its declared"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_EQ(python_zip(dir / "order.zip", c.spec), 0);
        auto extracted = extract_zip(dir / "order.zip", dir / "out");
        if (!c.error_part.empty()) {
            ASSERT_FALSE(extracted);
            EXPECT_NE(extracted.error().text().find(c.error_part), std::string::npos) << extracted.error().text();
            continue;
        }
        ASSERT_TRUE(extracted) << extracted.error().text();
        Tree out = snapshot(dir / "out");
        EXPECT_TRUE(out.at("b.txt").content == "second") << "b.txt holds " << out.at("b.txt").content.size() << " bytes";
        EXPECT_EQ(out.at("after/7.txt").content, "after");
    }
}

// A small archive of a huge run of zeros on a small file system: refused before anything is
// written, with a clear error, and the file system is left as empty as it was.
TEST(ExtractZip, AnArchiveLargerThanTheFreeSpaceIsRefusedUpFront) {
    TempDir dir;
    const fs::path small = dir / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    json spec = {{"entries", json::array({entry("good.txt", "good", 0100644),
                                          {{"name", "zeros.bin"}, {"zeros", 64 << 20}, {"mode", 0100644}}})}};
    ASSERT_EQ(python_zip(dir / "bomb.zip", spec), 0);
    EXPECT_LT(fs::file_size(dir / "bomb.zip"), 1u << 20);
    auto extracted = extract_zip(dir / "bomb.zip", small / "dolphin.new");
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().text().starts_with("not enough free space to unpack dolphin.new: 67108868 bytes "
                                                     "needed, "))
        << extracted.error().text();
    EXPECT_TRUE(fs::is_empty(small));

    // What fits is unpacked as usual.
    ASSERT_EQ(python_zip(dir / "fits.zip", {{"entries", sample_entries()}}), 0);
    ASSERT_TRUE(extract_zip(dir / "fits.zip", small / "dolphin.new"));
    EXPECT_TRUE(fs::is_regular_file(small / "dolphin.new" / "Glisso_Dolphin.exe"));
}

TEST(ExtractZip, MissingArchiveIsTheOsError) {
    TempDir dir;
    auto extracted = extract_zip(dir / "absent.zip", dir / "out");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(extracted.error().is_not_found());
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Links in an archive are refused before anything is written: every other reader makes a link,
// and we apply no attribute, so it would be a file holding its target. Modes are kept only where
// Unix attributes exist.
TEST(ExtractZip, LinksAreRefusedAndModesNeedUnixAttributes) {
    TempDir dir;
    make_tree(dir / "scratch", {{"real.txt", "real"}});
    fs::create_symlink("/etc/passwd", dir / "scratch" / "link-out");
    ASSERT_EQ(run_program({"zip", "-q", "-X", "-y", (dir / "links.zip").string(), "real.txt", "link-out"}, dir / "scratch"), 0);
    auto links = extract_zip(dir / "links.zip", dir / "out");
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().text(), "Zip archive inconsistent: link-out is a link, which cannot be installed as the archive means it");
    EXPECT_FALSE(fs::exists(dir / "out"));

    json dos = entry("dos", "x", 0100755);
    dos["dos"] = true;
    ASSERT_EQ(python_zip(dir / "modes.zip", {{"entries", json::array({dos, entry("exec", "x", 0100775)})}}),
              0);
    ASSERT_TRUE(extract_zip(dir / "modes.zip", dir / "modes"));
    mode_t mask = ::umask(022);
    ::umask(mask);
    Tree modes = snapshot(dir / "modes");
    EXPECT_EQ(modes.at("dos").mode, 0644u & ~mask);
    EXPECT_EQ(modes.at("exec").mode, 0755u);
}

// Names that cannot all land side by side are the archive's fault, decided from the names before
// anything is written: the launcher refuses them on the archive's side, where a file system would
// have answered ENOTDIR, EISDIR or ENAMETOOLONG. Side by side, unzip or zipfile fails on each too.
TEST(ExtractZip, NamesThatCannotLandSideBySideAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string label;
        json entries;
        std::string error;
        // unzip and zipfile drop a ".." where the launcher goes up a folder: they unpack such a
        // name cleanly, as another archive.
        bool others_read_it_otherwise = false;
    };
    const std::string long_part(NAME_MAX + 1, 'n');
    // Short enough for any file system, too long beneath the destination's own path.
    std::string deep;
    while (deep.size() + 201 < PATH_MAX - 40) deep += std::string(200, 'd') + "/";
    deep += std::string(PATH_MAX - 20 - deep.size(), 'e') + "/";
    const json build = entry("Glisso_Dolphin.exe", "build", 0100755);
    const std::vector<Case> cases = {
        {"a file, then a folder of its name", json::array({build, entry("x", "file", 0100644), entry("x/", "", 040755)}),
         "zip entries x and x/ make one path a file and a folder"},
        {"a folder, then a file of its name", json::array({build, entry("x/", "", 040755), entry("x", "file", 0100644)}),
         "zip entries x/ and x make one path a file and a folder"},
        {"a file, then a file inside it", json::array({build, entry("x", "file", 0100644), entry("x/y", "y", 0100644)}),
         "zip entries x and x/y make one path a file and a folder"},
        {"a file inside, then the file", json::array({build, entry("x/y/z", "z", 0100644), entry("x/y", "y", 0100644)}),
         "zip entries x/y/z and x/y make one path a file and a folder"},
        {"a file reached through a/..", json::array({build, entry("x", "file", 0100644), entry("a/../x/", "", 040755)}),
         "zip entries x and a/../x/ make one path a file and a folder", true},
        {"an empty name", json::array({build, entry("", "nameless", 0100644)}), "zip entry names no file: ''"},
        {"a file named .", json::array({build, entry(".", "dot", 0100644)}), "zip entry names no file: '.'"},
        {"a file named a/..", json::array({build, entry("a/..", "up", 0100644)}), "zip entry names no file: 'a/..'", true},
        // Longer than any file system takes: refused as the directory is read.
        {"a name longer than the file system takes",
         json::array({build, entry("Sys/" + long_part, "long", 0100644)}),
         "Damaged zip entry name: Sys/" + long_part.substr(0, 116) + "... has a part longer than any file system takes (256 bytes)"},
        {"a path longer than the system takes", json::array({build, entry(deep + "f", "deep", 0100644)}),
         "zip entry name too long for the disk: " + deep.substr(0, 120) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path archive = dir / "named.zip";
        ASSERT_EQ(python_zip(archive, {{"entries", c.entries}}), 0);
        // The destination stands already, so that nothing can hide in its removal.
        fs::create_directories(dir / "ours");
        auto extracted = extract_zip(archive, dir / "ours");
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().text(), c.error);
        EXPECT_EQ(extracted.error().side(), ExtractSide::Archive);
        EXPECT_EQ(extracted.error().os_code(), 0);
        EXPECT_TRUE(fs::is_empty(dir / "ours")) << "nothing is written";

        if (c.others_read_it_otherwise) continue;
        const OtherReading unzip = unzip_reading(archive, dir / "unzip");
        const OtherReading zipfile = zipfile_reading(archive, dir / "zipfile");
        EXPECT_FALSE(unzip.clean && zipfile.clean) << unzip.output << zipfile.output;
    }
}

// The names real tools write for a folder's own contents still unpack: bsdtar's "./" entries,
// folders named through "./" and "x/./".
TEST(ExtractZip, SoundNamesOfRealToolsStillLandSideBySide) {
    TempDir dir;
    make_tree(dir / "tree", {{"Glisso_Dolphin.exe", "bin"}, {"User/Config/Dolphin.ini", "[Core]\n"}, {"empty/", ""}});
    ASSERT_EQ(run_program({"bsdtar", "--format", "zip", "-cf", (dir / "bsdtar.zip").string(), "-C",
                           (dir / "tree").string(), "."}),
              0);
    ASSERT_EQ(python_zip(dir / "twice.zip", {{"entries", json::array({entry("x/", "", 040755), entry("./x/y", "y", 0100644),
                                                                      entry("x/./z/", "", 040755)})}}),
              0);
    for (const char* name : {"bsdtar.zip", "twice.zip"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir / name;
        auto extracted = extract_zip(archive, dir / "ours" / name);
        ASSERT_TRUE(extracted) << extracted.error().text();
        fs::create_directories(dir / "unzip");
        const OtherReading unzip = unzip_reading(archive, dir / "unzip" / name);
        ASSERT_TRUE(unzip.clean) << unzip.output;
        EXPECT_EQ(snapshot(dir / "ours" / name), unzip.tree);
    }
}

// An end-record signature before the last one must be looked into: were it to name a directory,
// the archive would mean two builds. A read there that the disk refuses, even once, is the disk's
// error: taking it for "names none" would install an archive nobody looked at whole.
TEST(ExtractZip, AnEndRecordThatCouldNotBeLookedIntoIsTheDisksError) {
    TempDir dir;
    // The build's data holds a central header's signature at its start (offset 48, behind the
    // 30-byte local header and its 18-byte name), and near its end, in the part read first, an
    // end record naming it. A megabyte apart, so that reading the end does not bring the start in.
    const json build = {{"name", "Glisso_Dolphin.exe"},
                        {"parts", {"PK\x01\x02 real", {{"pad_to", 1 << 20}}, {{"end_naming", 48}}, " build"}}};
    ASSERT_EQ(python_zip(dir / "backing" / "a.zip", {{"records", {{"entries", json::array({build})}}}}), 0);
    // The first read of the archive's first page fails, and nothing after it: the kernel tries a
    // page whose read ahead failed once more by itself before it reports the error, so two.
    auto disk = FuseDisk::faulty(dir / "disk", dir / "backing",
                                 json::array({{{"op", "read"}, {"path", "a.zip"}, {"errno", EIO}, {"below", 4096}, {"times", 2}}}));
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
    auto extracted = extract_zip(dir / "disk" / "a.zip", dir / "out");
    ASSERT_FALSE(extracted) << "extracted, the record in the build's data never looked into";
    EXPECT_EQ(extracted.error().os_code(), EIO) << extracted.error().text();
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A file system that folds names the plan keeps apart (case, Unicode forms) answers as only a name
// is answered: those answers are the archive's; every other answer of the disk stays the disk's.
// The answers are injected where the names would meet (fault_fs.py).
TEST(ExtractZip, OnlyTheAnswersANameGetsAreTheArchives) {
    struct Case {
        std::string op;
        int code;
        ExtractSide side;
    };
    const std::vector<Case> cases = {
        {"mkdir", ENOTDIR, ExtractSide::Archive},       {"create", EISDIR, ExtractSide::Archive},
        {"create", ENAMETOOLONG, ExtractSide::Archive}, {"create", EILSEQ, ExtractSide::Archive},
        {"create", EIO, ExtractSide::Destination},      {"mkdir", ENOSPC, ExtractSide::Destination},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + std::strerror(c.code));
        TempDir dir;
        ASSERT_EQ(python_zip(dir / "named.zip", {{"entries", json::array({entry("Sys/", "", 040755),
                                                                          entry("Sys/data.bin", "data", 0100644)})}}),
                  0);
        const std::string where = c.op == "mkdir" ? "/out/Sys" : "/out/Sys/data.bin";
        auto disk = FuseDisk::faulty(dir / "disk", dir / "backing",
                                     json::array({{{"op", c.op}, {"path", where}, {"errno", c.code}}}));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        auto extracted = extract_zip(dir / "named.zip", dir / "disk" / "out");
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().os_code(), c.code);
        EXPECT_EQ(extracted.error().side(), c.side);
    }
}

}  // namespace
}  // namespace launcher::installer
