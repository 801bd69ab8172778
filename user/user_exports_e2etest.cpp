// The user exports as the emulator sees them: the library loaded with dlopen, records read by
// their offsets and handed back to their own free exports, the export names as the emulator's
// declarations spell them.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"
#include "user/test_support.h"

namespace user {
namespace {

using fakehost::Library;

// The names the emulator links against, typed here rather than read from the export list, so a
// misspelt export fails.
const char* const kUserExportNames[] = {
    "glsrx_user_attempt_login", "glsrx_user_open_login_page", "glsrx_user_update_app",
    "glsrx_user_listen_for_login", "glsrx_user_logout", "glsrx_user_overwrite_latest_version",
    "glsrx_user_get_is_logged_in", "glsrx_user_get_info", "glsrx_user_free_info", "glsrx_user_get_messages",
    "glsrx_user_get_default_messages", "glsrx_user_free_messages", "glsrx_user_direct_codes_add_or_update",
    "glsrx_user_direct_codes_get_length", "glsrx_user_direct_codes_get_code_at_index",
    "glsrx_user_direct_codes_free_code", "glsrx_fetch_match_result", "glsrx_fetch_match_result_of",
    "glsrx_get_rank_info", "glsrx_get_rank_info_of",
};

// --defined-only leaves out undefined symbols, which have no address column, so each line splits
// into address, type and name.
TEST(UserExports, EveryNameIsExported) {
    const auto nm = fakehost::run_program({"nm", "-D", "--defined-only", Library::path()});
    ASSERT_EQ(nm.exit_code, 0) << nm.stderr_text;
    std::set<std::string> exported;
    std::istringstream lines(nm.stdout_text);
    for (std::string address, type, name; lines >> address >> type >> name;) exported.insert(name);
    for (const char* name : kUserExportNames) EXPECT_TRUE(exported.contains(name)) << name;
}

// The emulator's view of the records: words at fixed offsets.
std::string text_at(const void* record, std::size_t offset) {
    // memcpy reads the pointer-sized word at any byte offset. A null word prints as "<null>", so
    // it can be told apart from "".
    const char* text = nullptr;
    std::memcpy(&text, static_cast<const unsigned char*>(record) + offset, sizeof text);
    return text ? std::string(text) : std::string("<null>");
}

nlohmann::json messages_json(const void* record) {
    char** data = nullptr;
    std::uint32_t len = 0;
    // The record holds an 8-byte pointer to the char* array, then a 32-bit count at offset 8.
    std::memcpy(&data, record, 8);
    std::memcpy(&len, static_cast<const unsigned char*>(record) + 8, 4);
    nlohmann::json out = nlohmann::json::array();
    for (std::uint32_t i = 0; i < len; ++i) out.push_back(data[i]);
    return out;
}

nlohmann::json info_json(const void* record) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t offset = 0; offset < 40; offset += 8) out.push_back(text_at(record, offset));
    return out;
}

struct Device {
    const Library& lib;
    GlsrxExiDevice* handle;
    // folder_text is static, so the pointer handed in the config stays valid after the constructor
    // returns.
    Device(const Library& l, const std::string& folder) : lib(l) {
        static const char* iso = "/games/melee.iso";
        static std::string folder_text;
        folder_text = folder;
        ExiDeviceConfig config{iso, folder_text.c_str(), "3.1.0", &fakehost::osd_to_first};
        handle = lib.glsrx_exi_device_create(&config);
    }
    ~Device() { lib.glsrx_exi_device_destroy(handle); }
};

TEST(UserExports, SignedOutThenTheWatcherFindsTheFile) {
    const fakehost::TempDir dir;
    // Runs the body in a child process. Each test gets a fresh load of the library, and the
    // result, exit code, stderr and log records are handed back.
    const auto run = fakehost::run_in_child([&] {
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        Device device(lib, dir.path());
        nlohmann::json out;
        // No user.json yet: login returns 0, and the info fields come back as empty texts, not
        // null.
        out["login_without_file"] = lib.glsrx_user_attempt_login(device.handle);
        out["logged_in_before"] = lib.glsrx_user_get_is_logged_in(device.handle);
        ExportedUserInfo* info = lib.glsrx_user_get_info(device.handle);
        out["info_before"] = info_json(info);
        lib.glsrx_user_free_info(info);
        ExportedChatMessages* messages = lib.glsrx_user_get_messages(device.handle);
        out["messages_before"] = messages_json(messages);
        lib.glsrx_user_free_messages(messages);

        // The launcher signs in: the watcher of the device picks the file up.
        test::write_text(dir.path() + "/user.json", test::user_json("watched-uid"));
        // Nothing else is called here, so only the device's own watcher can notice the new file.
        out["noticed"] = test::eventually([&] { return lib.glsrx_user_get_is_logged_in(device.handle) == 1; });
        info = lib.glsrx_user_get_info(device.handle);
        out["info_after"] = info_json(info);
        lib.glsrx_user_free_info(info);
        messages = lib.glsrx_user_get_messages(device.handle);
        out["messages_after"] = messages_json(messages);
        lib.glsrx_user_free_messages(messages);
        // This changes only the text at offset 32, read back below.
        lib.glsrx_user_overwrite_latest_version(device.handle, "9.9.9");
        info = lib.glsrx_user_get_info(device.handle);
        out["version_after_overwrite"] = text_at(info, 32);
        lib.glsrx_user_free_info(info);

        // Needs no device. The written user.json has no chat messages, and the messages after
        // sign-in must equal these defaults.
        messages = lib.glsrx_user_get_default_messages();
        out["defaults"] = messages_json(messages);
        lib.glsrx_user_free_messages(messages);
        // The free exports must accept null.
        lib.glsrx_user_free_messages(nullptr);
        lib.glsrx_user_free_info(nullptr);
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto& r = run.result;
    EXPECT_EQ(r["login_without_file"], 0);
    EXPECT_EQ(r["logged_in_before"], 0);
    EXPECT_EQ(r["info_before"], nlohmann::json({"", "", "", "", ""}));
    EXPECT_EQ(r["messages_before"], nlohmann::json::array());
    EXPECT_EQ(r["noticed"], true);
    EXPECT_EQ(r["info_after"], nlohmann::json({"watched-uid", "pk-secret-0001", "File Name", "FILE#1", "3.0.0"}));
    EXPECT_EQ(r["messages_after"], r["defaults"]);
    EXPECT_EQ(r["version_after_overwrite"], "9.9.9");
    ASSERT_EQ(r["defaults"].size(), 16U);
    EXPECT_EQ(r["defaults"][0], "ggs");
    EXPECT_EQ(r["defaults"][15], "bad connection");
}

TEST(UserExports, CodeListsBySelectorNewestFirstAndFreedThroughTheirExport) {
    const fakehost::TempDir dir;
    // The two entries use different key spellings and forms of lastPlayed, and both must be read.
    // MID#2 ranks as newest.
    test::write_text(dir.path() + "/direct-codes.json",
                     R"([{"connect_code":"OLD#1","last_played":"20230405T120000"},{"connectCode":"MID#2","lastPlayed":1690000000}])");
    test::write_text(dir.path() + "/teams-codes.json", R"([{"connectCode":"TEAM#1","lastPlayed":1}])");
    const auto run = fakehost::run_in_child([&] {
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        Device device(lib, dir.path());
        auto code_at = [&](std::int32_t list, std::uint64_t index) {
            char* text = lib.glsrx_user_direct_codes_get_code_at_index(device.handle, list, index);
            std::string out(text);
            lib.glsrx_user_direct_codes_free_code(text);
            return out;
        };
        nlohmann::json out;
        // Only 1 reads the direct list. Here 0, 2, -1 and 257 all give the one teams code, and 7
        // adds to the teams list.
        for (const std::int32_t list : {1, 0, 2, -1, 257})
            out["length"][std::to_string(list)] = lib.glsrx_user_direct_codes_get_length(device.handle, list);
        // Index 2 is past the end of the two direct codes. Its expected text is given below.
        out["direct"] = {code_at(1, 0), code_at(1, 1), code_at(1, 2)};
        out["teams"] = {code_at(-1, 0), code_at(0, 1)};
        // A code added to a list is read first afterwards.
        lib.glsrx_user_direct_codes_add_or_update(device.handle, 1, "NEW#9");
        lib.glsrx_user_direct_codes_add_or_update(device.handle, 7, "TEAM#2");
        out["direct_after"] = {code_at(1, 0), code_at(1, 1), code_at(1, 2)};
        out["teams_after"] = {code_at(2, 0), code_at(2, 1)};
        lib.glsrx_user_direct_codes_free_code(nullptr);
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto& r = run.result;
    EXPECT_EQ(r["length"], nlohmann::json({{"1", 2}, {"0", 1}, {"2", 1}, {"-1", 1}, {"257", 1}}));
    EXPECT_EQ(r["direct"], nlohmann::json({"MID#2", "OLD#1", "1"}));
    EXPECT_EQ(r["teams"], nlohmann::json({"TEAM#1", "1"}));
    EXPECT_EQ(r["direct_after"], nlohmann::json({"NEW#9", "MID#2", "OLD#1"}));
    EXPECT_EQ(r["teams_after"], nlohmann::json({"TEAM#2", "TEAM#1"}));
    const std::string direct = test::read_text(dir.path() + "/direct-codes.json");
    // The rewritten file keeps the loaded order, newest first, with camelCase keys and a numeric
    // lastPlayed, and NEW#9 appended after them. NEW#9's lastPlayed value is not checked.
    EXPECT_TRUE(direct.starts_with(R"([{"connectCode":"MID#2","lastPlayed":1690000000},{"connectCode":"OLD#1","lastPlayed":1680696000},{"connectCode":"NEW#9","lastPlayed":)"))
        << direct;

    std::vector<std::string> loads;
    for (const auto& record : run.logs)
        if (const auto at = record.line.find("Attempting to load direct codes path="); at != std::string::npos)
            loads.push_back(record.line.substr(at));
    // The device loads each list once: the direct list, then the teams list.
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_NE(loads[0].find("direct-codes.json"), std::string::npos) << "the direct list loads first";
    EXPECT_NE(loads[1].find("teams-codes.json"), std::string::npos);
}

TEST(UserExports, RankInfoReadByOffsetWhileSignedOut) {
    const fakehost::TempDir dir;
    const auto run = fakehost::run_in_child([&] {
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        Device device(lib, dir.path());
        nlohmann::json out = nlohmann::json::array();
        // Slot 0, slot 1 and selector 257 are all read while signed out.
        const RankInfo infos[] = {lib.glsrx_get_rank_info(device.handle), lib.glsrx_get_rank_info_of(device.handle, 1),
                                  lib.glsrx_get_rank_info_of(device.handle, 257)};
        for (const RankInfo& info : infos) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
            // Copies `size` bytes at `offset` into a zeroed 32-bit value, so one-byte fields read
            // as 0 or 1.
            auto at = [&](std::size_t offset, std::size_t size) {
                std::uint32_t v = 0;
                std::memcpy(&v, bytes + offset, size);
                return v;
            };
            // fetch_status, rank, rating_ordinal, rating_update_count, rating_change, rank_change,
            // daily_regional_placement, voided
            out.push_back({at(0, 4), at(4, 1), at(8, 4), at(12, 4), at(16, 4), at(20, 4), at(24, 4), at(28, 1)});
        }
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // Signed out, every field reads 0 in all three records, except fetch_status, which reads 2.
    for (const auto& fields : run.result) EXPECT_EQ(fields, nlohmann::json({2, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace user
