/*
 * Tests for the settings file. A table of byte forms is checked through load_settings, which must
 * never change the file it reads. Serialisation is compared byte for byte with Python's
 * json.dumps. Changes are then made through an AppState that holds the settings in memory,
 * checking what each change writes, what a failed save leaves behind, and that a path that is not
 * UTF-8 is never written.
 */
#include "launcher/src/app/settings.h"

#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/process.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/install/bundle.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using common::testing::read_file_text;
using common::testing::write_file_text;

// Each test gets its own temporary folder, dir_, and launcher.json sits directly in it, where
// settings_path puts it.
class SettingsFile : public common::testing::TempDir {
protected:
    // Builds an AppState over dir_ whose in-memory settings start as `initial`. EXPECT_TRUE
    // records a failed HttpClient::create.
    std::unique_ptr<AppState> state(Settings initial = {}) {
        auto client = HttpClient::create({});
        EXPECT_TRUE(client);
        return std::make_unique<AppState>(dir_, std::nullopt, std::move(*client), std::move(initial));
    }
    fs::path file() const { return dir_ / "launcher.json"; }
};

TEST_F(SettingsFile, ReaderAcceptsOnlyTheStrictForms) {
    const Settings ja{.iso_path = {}, .installed_version = {}, .language = "ja", .channel = {}, .pelko_version = {}};
    const Settings all{.iso_path = "C:\\Games\\Melee.iso", .installed_version = "bundle:1.2", .language = "en",
                       .channel = "beta", .pelko_version = "p7"};
    // Every malformed input expects all-absent settings rather than an error: parse_settings
    // answers nullopt, and load_settings turns that into Settings{}.
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // absent: no file
        Settings expected;
    } cases[] = {
        {"no file", std::nullopt, {}},
        {"all five keys", R"({"isoPath":"C:\\Games\\Melee.iso","installedVersion":"bundle:1.2","language":"en","channel":"beta","pelkoVersion":"p7"})", all},
        {"keys in any order, nulls, white space", "\r\n\t {\"channel\":null, \"language\" : \"ja\"} \n", ja},
        {"unknown key with a nested value is skipped", R"({"language":"ja","window":{"w":[1,{"x":null}]}})", ja},
        {"unknown keys holding a repeated key and numbers no double holds",
         R"({"isoPath":"C:\\Games\\Melee.iso","installedVersion":"bundle:1.2","language":"en","channel":"beta","pelkoVersion":"p7","extra":{"a":1,"a":2},"n":1e400,"m":[-2e999]})",
         all},
        {"unknown case of a key is skipped", R"({"Language":"en","language":"ja"})", ja},
        {"language kept as read", R"({"language":" fr "})", {.iso_path = {}, .installed_version = {}, .language = " fr ", .channel = {}, .pelko_version = {}}},
        {"array of one path", R"(["D:\\m.iso"])", {.iso_path = "D:\\m.iso", .installed_version = {}, .language = {}, .channel = {}, .pelko_version = {}}},
        {"array of five", R"(["C:\\Games\\Melee.iso","bundle:1.2","en","beta","p7"])", all},
        {"array with nulls", R"([null,null,"ja"])", ja},
        {"empty array", "[]", {}},
        {"array of six", R"(["a","b","c","d","e","f"])", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"language\":\"ja\"}", {}},
        {"empty file", "", {}},
        {"only white space", " \n\t", {}},
        {"a number", "42", {}},
        {"a string", R"("ja")", {}},
        {"text after the object", R"({"language":"ja"} x)", {}},
        {"two objects", R"({"language":"ja"}{})", {}},
        {"key given twice", R"({"language":"ja","isoPath":"x","language":"en"})", {}},
        {"key given twice, once null", R"({"language":null,"language":"en"})", {}},
        {"language a number", R"({"isoPath":"x","language":5})", {}},
        {"language a number no double holds", R"({"isoPath":"x","language":1e400})", {}},
        {"array element a number", R"(["x",5])", {}},
        {"isoPath an object", R"({"isoPath":{}})", {}},
        {"not JSON", "{language: ja}", {}},
    };
    // The file is removed first so that the "no file" case really finds none. Each case then
    // checks both the loaded value and that the bytes on disk are unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.bytes) write_file_text(file(), *c.bytes);
        EXPECT_EQ(load_settings(dir_), c.expected);
        if (c.bytes) {
            EXPECT_EQ(read_file_text(file()), *c.bytes);  // reading never touches the file
        } else {
            EXPECT_FALSE(fs::exists(file()));
        }
    }
}

// Turns a field into one space-free word so any byte survives the line handed to Python: "-" for
// absent, "=" for empty, otherwise two lowercase hex digits per byte, e.g. "ja" becomes "6a61".
std::string hex_or_dash(const std::optional<std::string>& text) {
    if (!text) return "-";
    std::string out;
    for (unsigned char c : *text) out += fmt::format("{:02x}", c);
    return out.empty() ? "=" : out;
}

// Python's json.dumps(indent=2, ensure_ascii=False) is the reference for the written bytes.
TEST(SerializeSettings, MatchesPythonsPrettyJson) {
    // The last case covers quotes, backslashes, multi-byte UTF-8, control bytes and U+2028/U+2029.
    // The explicit length 15 keeps the whole installed_version literal, including its control
    // bytes.
    const std::vector<Settings> cases = {
        {},
        {.iso_path = {}, .installed_version = {}, .language = "ja", .channel = {}, .pelko_version = {}},
        {.iso_path = "C:\\Games\\Super Smash Bros. Melee (v1.02).iso", .installed_version = "bundle:3.4.1",
         .language = "en", .channel = "stable", .pelko_version = "2024.06"},
        {.iso_path = "/home/\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC/\"quoted\"/\\/slash",
         .installed_version = std::string("ctl\x01\x08\t\n\x0C\r\x1F\x7F end", 15), .language = "",
         .channel = "\xE2\x80\xA8\xE2\x80\xA9 separators", .pelko_version = "\xF0\x9F\x8E\xAE"},
    };
    std::string input;
    for (const auto& s : cases) {
        input += fmt::format("{} {} {} {} {}\n", hex_or_dash(s.iso_path), hex_or_dash(s.installed_version),
                             hex_or_dash(s.language), hex_or_dash(s.channel), hex_or_dash(s.pelko_version));
    }
    // Python rebuilds each record from the hex words and prints its json.dumps output, hex-encoded
    // again, so that no byte is altered in transit. Each print ends a line, and getline strips
    // that newline.
    const auto python = common::testing::run_process({"/usr/bin/python3", "-c", R"(
import json, sys
keys = ["isoPath", "installedVersion", "language", "channel", "pelkoVersion"]
def value(word):
    if word == "-": return None
    if word == "=": return ""
    return bytes.fromhex(word).decode("utf-8")
for line in sys.stdin.read().split("\n")[:-1]:
    record = {k: value(w) for k, w in zip(keys, line.split(" "))}
    print(json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8").hex())
)"},
                                                     input);
    ASSERT_EQ(python.exit_status, 0);
    std::istringstream lines(python.out);
    for (const auto& s : cases) {
        std::string expected_hex;
        ASSERT_TRUE(std::getline(lines, expected_hex));
        std::string expected;
        // Decodes each pair of hex digits back into a byte. The bound i + 1 < size stops before a
        // lone trailing digit.
        for (std::size_t i = 0; i + 1 < expected_hex.size(); i += 2)
            expected += static_cast<char>(std::stoi(expected_hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(serialize_settings(s), expected);
    }
}

TEST_F(SettingsFile, ChangesAreSavedWholeUnderTheLock) {
    auto app = state();
    // The first save writes all five keys in file order, with nulls for absent ones and no final
    // newline, and leaves no temporary file behind.
    ASSERT_TRUE(save_language(*app, "ja"));
    EXPECT_EQ(read_file_text(file()),
              "{\n  \"isoPath\": null,\n  \"installedVersion\": null,\n  \"language\": \"ja\",\n  \"channel\": null,\n"
              "  \"pelkoVersion\": null\n}");
    EXPECT_FALSE(fs::exists(dir_ / "launcher.json.tmp"));

    const Bundle bundle{.dolphin = "3.4.1", .pelko = "p9"};
    // With dolphin false, installed_version stays absent; with pelko true, pelko_version takes
    // bundle.pelko.
    ASSERT_TRUE(record_bundle_install(*app, false, bundle, true));
    EXPECT_EQ(settings_snapshot(*app).installed_version, std::nullopt);
    EXPECT_EQ(settings_snapshot(*app).pelko_version, "p9");
    // With dolphin true, the bundle's dolphin version is stored with the "bundle:" prefix.
    ASSERT_TRUE(record_bundle_install(*app, true, bundle, false));
    EXPECT_EQ(settings_snapshot(*app).installed_version, "bundle:3.4.1");
    // update_settings writes even when the change alters nothing, so the removed file comes back
    // with the whole in-memory state, including the earlier language.
    fs::remove(file());
    ASSERT_TRUE(record_bundle_install(*app, false, bundle, false));  // saved even with no change
    EXPECT_EQ(load_settings(dir_), settings_snapshot(*app));
    EXPECT_EQ(settings_snapshot(*app).language, "ja");
}

TEST_F(SettingsFile, AFailedSaveKeepsTheChangeInMemory) {
    auto app = state();
    // A non-empty directory at launcher.json makes the final rename fail. The error carries the
    // system's text and EISDIR.
    fs::create_directories(file() / "occupied");  // the rename onto launcher.json fails
    auto saved = save_language(*app, "en");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(saved.error().os_code(), EISDIR) << "the system's code travels with the text";
    EXPECT_EQ(settings_snapshot(*app).language, "en");
    EXPECT_FALSE(fs::exists(dir_ / "launcher.json.tmp")) << "the failed save takes its temporary file away";

    // The change stayed in memory, so the next successful save writes it alongside the new
    // iso_path.
    fs::remove_all(file());  // the next save writes the change kept in memory
    ASSERT_TRUE(update_settings(*app, [](Settings& s) { s.iso_path = "/games/m.iso"; }));
    EXPECT_FALSE(fs::exists(dir_ / "launcher.json.tmp"));
    EXPECT_EQ(load_settings(dir_)->language, "en");
    EXPECT_EQ(load_settings(dir_)->iso_path, "/games/m.iso");
}

TEST_F(SettingsFile, APathThatIsNotUtf8IsNotWritten) {
    auto app = state();
    // The UTF-8 check comes before write_atomic, so neither launcher.json nor its temporary file
    // is created. The change itself has already been applied in memory by update_settings.
    auto saved = update_settings(*app, [](Settings& s) { s.iso_path = "/games/m\xFF.iso"; });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir_ / "launcher.json.tmp"));
}

}  // namespace
}  // namespace launcher
