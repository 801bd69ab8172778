// Game and player reports, match-status reports, replay data and the disc-image check, for the
// emulator.
#include <cstring>
#include <memory>
#include <span>

#include "exi/device.h"
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/glisso_extensions.h"
#include "game-reporter/game_report.h"

namespace {

// The handle is the device pointer released by glsrx_exi_device_create. The reference stays usable
// only until that device's teardown.
game_reporter::GameReporter& reporter_of(GlsrxExiDevice* handle) {
    return reinterpret_cast<exi::GlissoEXIDevice*>(handle)->game_reporter();
}

// The records behind the opaque pointers, taken back by their consuming export.
std::unique_ptr<game_reporter::PlayerReport> take(GlsrxPlayerReport* player) {
    // The unique_ptr deletes the record when the consuming export returns, after its contents have
    // been moved out. Each opaque pointer must therefore reach its consuming export exactly once.
    return std::unique_ptr<game_reporter::PlayerReport>(reinterpret_cast<game_reporter::PlayerReport*>(player));
}
std::unique_ptr<game_reporter::GameReport> take(GlsrxGameReport* report) {
    return std::unique_ptr<game_reporter::GameReport>(reinterpret_cast<game_reporter::GameReport*>(report));
}

}  // namespace

// Allocates a player record that the caller holds until glsrx_game_report_add_player_report takes
// it. A uid that is not UTF-8 ends the process at the boundary.
extern "C" GLSRX_API GlsrxPlayerReport* glsrx_player_report_create(const char* uid, uint8_t slot_type,
                                                                   double damage_done, uint8_t stocks_remaining,
                                                                   uint8_t character_id, uint8_t color_id,
                                                                   int64_t starting_stocks,
                                                                   int64_t starting_percent) noexcept {
    return ffi::guarded([&] {
        auto* player = new game_reporter::PlayerReport{
            .uid = ffi::bridge_c_string(uid, "glsrx_player_report_create", "uid"),
            .slot_type = slot_type,
            .damage_done = damage_done,
            .stocks_remaining = stocks_remaining,
            .character_id = character_id,
            .color_id = color_id,
            .starting_stocks = starting_stocks,
            .starting_percent = starting_percent,
        };
        return reinterpret_cast<GlsrxPlayerReport*>(player);
    });
}

extern "C" GLSRX_API GlsrxGameReport* glsrx_game_report_create(const char* user_id, const char* play_key, uint8_t mode,
                                                               const char* match_id, uint32_t duration_frames,
                                                               uint32_t game_index, uint32_t tiebreak_index,
                                                               int8_t winner_index, uint8_t game_end_method,
                                                               int8_t lras_initiator, int32_t stage_id) noexcept {
    // The report record belongs to the caller until glsrx_exi_device_log_game_report consumes it.
    return ffi::guarded([&] {
        // Bridged in the order of the arguments, so a failure names the first bad one.
        std::string uid = ffi::bridge_c_string(user_id, "glsrx_game_report_create", "user_id");
        std::string key = ffi::bridge_c_string(play_key, "glsrx_game_report_create", "play_key");
        std::string match = ffi::bridge_c_string(match_id, "glsrx_game_report_create", "match_id");
        // The player list starts empty. glsrx_game_report_add_player_report appends to it in call
        // order.
        auto* report = new game_reporter::GameReport{
            .uid = std::move(uid),
            .mode = mode,
            .players = {},
            .match_id = std::move(match),
            .play_key = std::move(key),
            .duration_frames = duration_frames,
            .game_index = game_index,
            .tiebreak_index = tiebreak_index,
            .winner_index = winner_index,
            .game_end_method = game_end_method,
            .lras_initiator = lras_initiator,
            .stage_id = stage_id,
        };
        return reinterpret_cast<GlsrxGameReport*>(report);
    });
}

// Consumes `player`, whose record is moved into the report and freed. The report itself stays with
// the caller.
extern "C" GLSRX_API void glsrx_game_report_add_player_report(GlsrxGameReport* report,
                                                              GlsrxPlayerReport* player) noexcept {
    ffi::guarded([&] {
        auto taken = take(player);
        // The moved-from record left in `taken` is deleted when the lambda returns.
        reinterpret_cast<game_reporter::GameReport*>(report)->players.push_back(std::move(*taken));
    });
}

// Consumes `report` with every player added so far. The pointer must not be used after this call.
extern "C" GLSRX_API void glsrx_exi_device_log_game_report(GlsrxExiDevice* device, GlsrxGameReport* report) noexcept {
    ffi::guarded([&] {
        auto taken = take(report);
        // The whole record, players included, is moved into the reporter.
        reporter_of(device).log_report(std::move(*taken));
    });
}

extern "C" GLSRX_API void glsrx_exi_device_report_match_status(GlsrxExiDevice* device, const char* match_id,
                                                               const char* status, uint32_t queued) noexcept {
    ffi::guarded([&] {
        std::string match = ffi::bridge_c_string(match_id, "glsrx_exi_device_report_match_status", "match_id");
        std::string text = ffi::bridge_c_string(status, "glsrx_exi_device_report_match_status", "status");
        // Only the low byte of `queued` counts: 0x100 gives false and 0x101 gives true.
        reporter_of(device).report_match_status(std::move(match), std::move(text), (queued & 0xFFU) != 0);
    });
}

extern "C" GLSRX_API void glsrx_exi_device_reporter_push_replay_data(GlsrxExiDevice* device, const uint8_t* data,
                                                                     uint32_t length) noexcept {
    ffi::guarded([&] {
        // A chunk of length 0 may come with a null pointer: it is not read.
        if (length == 0) return;
        // The span only borrows the caller's bytes for the length of this call.
        reporter_of(device).push_replay_data(std::span<const std::uint8_t>(data, length));
    });
}

extern "C" GLSRX_API IsoMd5CheckResult glsrx_get_iso_md5_check(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] {
        // The reporter's check state is turned into two words, kind and result.
        const auto words = game_reporter::iso_md5_check_words(reporter_of(device).iso_md5_check());
        IsoMd5CheckResult out;
        // Copied byte for byte: sizeof out.kind bytes into the C struct, and likewise for result.
        std::memcpy(&out.kind, &words.kind, sizeof out.kind);
        std::memcpy(&out.result, &words.result, sizeof out.result);
        return out;
    });
}
