// The library as the emulator sees it: the exported names, the device record's layout, and the
// life of a device (its log lines and threads), all through dlopen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"
#include "testing/fakehost/source_lines.h"

namespace fakehost {
namespace {

// The index of the library's exports as the emulator knows them, typed here by hand (without the
// "glsrx_" prefix) rather than taken from ffi/exports.def, which also drives the library's version
// script and this host's loader: a name misspelt there would otherwise agree with itself.
const std::set<std::string>& export_index() {
    static const std::set<std::string> index = [] {
        const char* const names[] = {
            // texts given back
            "mm_free_string", "user_direct_codes_free_code",
            // device
            "exi_device_create", "exi_device_destroy", "exi_device_dma_read", "exi_device_dma_write",
            "exi_device_start_new_reporter_session",
            // logging
            "logging_init", "logging_register_container", "logging_update_container",
            "mainline_logging_update_log_level",
            // disc-image check
            "get_iso_md5_check",
            // ranked result
            "fetch_match_result", "fetch_match_result_of", "get_rank_info", "get_rank_info_of",
            // game reports
            "player_report_create", "game_report_create", "game_report_add_player_report",
            "exi_device_log_game_report", "exi_device_report_match_status", "exi_device_reporter_push_replay_data",
            // user
            "user_attempt_login", "user_open_login_page", "user_update_app", "user_listen_for_login", "user_logout",
            "user_overwrite_latest_version", "user_get_is_logged_in", "user_get_info", "user_free_info",
            "user_get_messages", "user_get_default_messages", "user_free_messages",
            // connect-code lists
            "user_direct_codes_add_or_update", "user_direct_codes_get_length", "user_direct_codes_get_code_at_index",
            // matchmaking
            "mm_start", "mm_state", "mm_seat_reserved", "mm_take_result_json", "mm_error_message", "mm_cancel",
            // STUN
            "stun_build_request", "stun_parse_response",
            // match quality
            "match_quality_start_game", "match_quality_end_game", "match_quality_on_frame",
            // input suggestions, local side
            "input_suggestions_start_game", "input_suggestions_end_game", "input_suggestions_on_local_frame",
            "input_suggestions_on_adapter_report",
            // input suggestions, remote side
            "input_suggestions_on_remote_suggestion", "input_suggestions_on_remote_input",
            "input_suggestions_reset_remote", "input_suggestions_fill_predictions",
            // game files
            "gamefile_resolve", "gamefile_free",
            // music
            "exi_device_configure_jukebox", "jukebox_start_song", "jukebox_stop_music", "jukebox_set_melee_music_volume",
            "jukebox_set_dolphin_system_volume", "jukebox_set_dolphin_music_volume",
        };
        std::set<std::string> all;
        for (const char* n : names) all.insert(std::string("glsrx_") + n);
        return all;
    }();
    return index;
}

TEST(Exports, AreTheNamesOfTheIndexWithSharedBodiesAtOneAddress) {
    ASSERT_EQ(export_index().size(), 64U);
    const auto nm = run_program({"nm", "-D", "--defined-only", Library::path()});
    ASSERT_EQ(nm.exit_code, 0) << nm.stderr_text;

    std::map<std::string, std::string> address_of;
    std::istringstream lines(nm.stdout_text);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        EXPECT_EQ(type, "T") << name;
        address_of[name] = address;
    }

    for (const auto& [n, a] : address_of) EXPECT_TRUE(export_index().contains(n)) << n << " is not an export of the index";
    for (const auto& n : export_index()) EXPECT_TRUE(address_of.contains(n)) << n << " is not exported";
    // The list that declares the exports and loads them here holds no name outside the index.
    std::set<std::string> exported;
    for (const auto& [n, a] : address_of) exported.insert(n);
    EXPECT_EQ(exported, std::set<std::string>(export_names().begin(), export_names().end()));

    ASSERT_TRUE(address_of.contains("glsrx_mm_free_string"));
    EXPECT_EQ(address_of["glsrx_mm_free_string"], address_of["glsrx_user_direct_codes_free_code"]);
    ASSERT_TRUE(address_of.contains("glsrx_exi_device_dma_read"));
    EXPECT_EQ(address_of["glsrx_exi_device_dma_read"], address_of["glsrx_exi_device_dma_write"]);
    EXPECT_EQ(address_of["glsrx_exi_device_dma_read"], address_of["glsrx_exi_device_start_new_reporter_session"]);
}

TEST(Exports, NoFormattingLibraryIsLoadedWithTheLibrary) {
    // fmt is compiled in: an emulator that exports fmt symbols of its own cannot interpose them.
    const auto readelf = run_program({"readelf", "-d", Library::path()});
    ASSERT_EQ(readelf.exit_code, 0) << readelf.stderr_text;
    EXPECT_NE(readelf.stdout_text.find("(NEEDED)"), std::string::npos) << readelf.stdout_text;
    EXPECT_EQ(readelf.stdout_text.find("libfmt"), std::string::npos) << readelf.stdout_text;
    const auto nm = run_program({"nm", "-D", "--undefined-only", Library::path()});
    ASSERT_EQ(nm.exit_code, 0) << nm.stderr_text;
    EXPECT_EQ(nm.stdout_text.find("3fmt"), std::string::npos) << nm.stdout_text;
}

TEST(Exports, LibraryStaysLoadedOnceLoaded) {
    const auto readelf = run_program({"readelf", "-d", Library::path()});
    ASSERT_EQ(readelf.exit_code, 0) << readelf.stderr_text;
    EXPECT_NE(readelf.stdout_text.find("NODELETE"), std::string::npos) << readelf.stdout_text;
}

// The device record as the emulator lays it out: four 8-byte words, written at their offsets.
struct RawDeviceConfig {
    alignas(8) unsigned char bytes[32] = {};
    RawDeviceConfig(const char* iso, const char* folder, const char* semver, GlsrxOsdAddMsgFn osd) {
        std::memcpy(bytes + 0, &iso, 8);
        std::memcpy(bytes + 8, &folder, 8);
        std::memcpy(bytes + 16, &semver, 8);
        std::memcpy(bytes + 24, &osd, 8);
    }
    [[nodiscard]] const ExiDeviceConfig* get() const { return reinterpret_cast<const ExiDeviceConfig*>(bytes); }
};

// The device's own lines (its services log their start-up in between).
std::vector<LogRecord> device_lines(const std::vector<LogRecord>& logs) {
    std::vector<LogRecord> out;
    for (const auto& r : logs)
        if (r.line.find("GlissoEXIDevice") != std::string::npos || r.line.find("Ext EXI Device") != std::string::npos)
            out.push_back(r);
    return out;
}

std::vector<std::string> difference(const std::vector<std::string>& after, const std::vector<std::string>& before) {
    std::multiset<std::string> rest(after.begin(), after.end());
    for (const auto& b : before)
        if (auto it = rest.find(b); it != rest.end()) rest.erase(it);
    return {rest.begin(), rest.end()};
}

TEST(Device, CreateAndDestroyLogInOrderAndLeaveNoThreadBehind) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        start_logging(lib);
        // A sanitizer may start a thread of its own along with the process's first new thread
        // (ThreadSanitizer does): one thread started and joined here puts it among those counted
        // before.
        std::thread([] {}).join();
        const auto before = thread_names();
        const RawDeviceConfig config("/games/melee.iso", "/user/Glisso", "3.1.0", &osd_to_first);
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(config.get());
        // A new thread names itself once it runs; until then it carries the process's name.
        const auto unnamed = [&](const std::vector<std::string>& names) {
            const auto started = difference(names, before);
            return std::any_of(started.begin(), started.end(), [](const std::string& n) { return n.starts_with("fakehost"); });
        };
        auto during = thread_names();
        for (int i = 0; i < 200 && unnamed(during); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            during = thread_names();
        }
        lib.glsrx_exi_device_dma_read(device, 0x80001234, 32);
        lib.glsrx_exi_device_dma_write(device, 0, 0);
        lib.glsrx_exi_device_start_new_reporter_session(device);
        lib.glsrx_exi_device_destroy(device);
        const auto after = thread_names();
        return nlohmann::json{{"handle", reinterpret_cast<std::uintptr_t>(device)},
                              {"started", difference(during, before)},
                              {"left", difference(after, before)}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto handle = run.result.at("handle").get<std::uintptr_t>();
    ASSERT_NE(handle, 0U);

    const int starting = source_line_of("exi/device.cpp", "\"Starting GlissoEXIDevice\"");
    const int initialized = source_line_of("ffi/exports_device.cpp", "\"Initialized Ext EXI Device\"");
    const int destroying = source_line_of("ffi/exports_device.cpp", "\"Destroying Ext EXI Device\"");
    const std::vector<std::tuple<int, std::string>> expected{
        {4, fmt::format("exi/device.cpp:{} INFO[GLISSO_EXT_ONLINE]: message=Starting GlissoEXIDevice \n", starting)},
        {3, fmt::format("ffi/exports_device.cpp:{} WARN[GLISSO_EXT_ONLINE]: message=Initialized Ext EXI Device ptr={} \n",
                        initialized, handle)},
        {3, fmt::format("ffi/exports_device.cpp:{} WARN[GLISSO_EXT_ONLINE]: message=Destroying Ext EXI Device ptr={} \n",
                        destroying, handle)},
    };
    const auto logs = device_lines(run.logs);
    ASSERT_EQ(logs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logs[i].level, std::get<0>(expected[i]));
        EXPECT_EQ(logs[i].log_type, kOnlineLogType);
        EXPECT_EQ(without_time(logs[i].line), std::get<1>(expected[i])) << logs[i].line;
    }

    // The device's services start their named threads; none outlives it.
    // The disc-image hasher may have finished with its missing image before it was seen.
    auto started = run.result.at("started");
    started.erase(std::remove(started.begin(), started.end(), "GameReporterISO"), started.end());
    EXPECT_EQ(started, nlohmann::json::array({"GameReporterQue", "GameReporterSta", "GlissoUserJSONW"}));
    EXPECT_EQ(run.result.at("left"), nlohmann::json::array());
}

TEST(Device, TwoDevicesLiveSideBySide) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        start_logging(lib);
        const RawDeviceConfig first("/a.iso", "/a", "3.1.0", &osd_to_first);
        const RawDeviceConfig second("/b.iso", "/b", "3.2.0", &osd_to_second);
        GlsrxExiDevice* a = lib.glsrx_exi_device_create(first.get());
        GlsrxExiDevice* b = lib.glsrx_exi_device_create(second.get());
        lib.glsrx_exi_device_destroy(a);
        lib.glsrx_exi_device_destroy(b);
        return nlohmann::json{{"a", reinterpret_cast<std::uintptr_t>(a)}, {"b", reinterpret_cast<std::uintptr_t>(b)}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_NE(run.result.at("a"), run.result.at("b"));
    const std::vector<std::string> expected{"Starting GlissoEXIDevice", "Initialized Ext EXI Device",
                                            "Starting GlissoEXIDevice", "Initialized Ext EXI Device",
                                            "Destroying Ext EXI Device", "Destroying Ext EXI Device"};
    const auto logs = device_lines(run.logs);
    ASSERT_EQ(logs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(logs[i].line.find("message=" + expected[i] + " "), std::string::npos) << logs[i].line;
}

TEST(Texts, FreeingNullDoesNothingUnderEitherName) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        lib.glsrx_mm_free_string(nullptr);
        lib.glsrx_user_direct_codes_free_code(nullptr);
        return nlohmann::json(true);
    });
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, true);
}

}  // namespace
}  // namespace fakehost
