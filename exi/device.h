#pragma once
// The EXI device: what the emulator's handle points at. It owns the library's online services for
// one run of the emulator.
//
// Fields are declared in the order they are torn down. C++ would destroy them in reverse, so
// `teardown()` releases them explicitly, first to last; the destructor only runs it if nobody did.
//
// Threads: created and torn down on the emulator's calling thread. The device itself is never
// locked; every shared part inside it carries its own lock. Nobody may use the device while
// `teardown()` runs or after.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "game-reporter/game_reporter.h"
#include "glisso-hq-api/api_client.h"
#include "jukebox/jukebox.h"
#include "matchmaking/client.h"
#include "user/user_manager.h"

namespace exi {

// The configuration texts, copied from the emulator's record.
struct DeviceConfig {
    std::string iso_path;
    std::string user_config_folder;
    std::string glisso_semver;
};

class GlissoEXIDevice {
public:
    // GlissoEXIDevice::new: logs "Starting GlissoEXIDevice", then builds the service client and the
    // device's services in their order.
    [[nodiscard]] static std::unique_ptr<GlissoEXIDevice> create(DeviceConfig config);
    // The same with a given service client and options (tests: a loopback service).
    [[nodiscard]] static std::unique_ptr<GlissoEXIDevice> create_with(
        DeviceConfig config, glisso_hq_api::ApiClient api, user::UserManagerOptions user_options,
        game_reporter::GameReporterOptions reporter_options = {});

    ~GlissoEXIDevice();
    GlissoEXIDevice(const GlissoEXIDevice&) = delete;
    GlissoEXIDevice& operator=(const GlissoEXIDevice&) = delete;

    // Releases the fields in declaration order. Safe to call twice.
    void teardown();

    [[nodiscard]] const DeviceConfig* config() const { return config_ ? &*config_ : nullptr; }
    // The game reporter with its three threads. Valid until teardown.
    [[nodiscard]] game_reporter::GameReporter& game_reporter() { return *game_reporter_; }
    // The device's handle to the signed-in user. Valid until teardown.
    [[nodiscard]] const user::UserManager& user_manager() const { return *user_manager_; }
    // The matchmaking client, idle until the first search. Valid until teardown.
    [[nodiscard]] matchmaking::MatchmakingClient& matchmaking() { return *matchmaking_; }

    // Switches the music player on (is_enabled 1, from the disc image at `iso_path`) or off (any
    // other value). Switching on a running player only logs a warning; a player that fails to start
    // is logged and the device stays without one. Calls from several threads take turns.
    void configure_jukebox(std::uint8_t is_enabled, std::uint8_t initial_dolphin_system_volume,
                           std::uint8_t initial_dolphin_music_volume);
    // Runs `action` on the running music player, under the player's lock, so that no other thread
    // switches it off meanwhile; does nothing while it is off.
    template <class Action>
    void with_jukebox(Action&& action) {
        std::lock_guard lock(jukebox_mutex_);
        if (jukebox_) std::forward<Action>(action)(*jukebox_);
    }

private:
    GlissoEXIDevice(DeviceConfig config, const glisso_hq_api::ApiClient& api, user::UserManager user_manager,
                    game_reporter::GameReporterOptions reporter_options);
    // Empties the music player's field and drops the player that was in it, if any.
    void take_jukebox();
    static std::unique_ptr<GlissoEXIDevice> assemble(DeviceConfig config, std::optional<glisso_hq_api::ApiClient> api,
                                                     user::UserManagerOptions user_options,
                                                     game_reporter::GameReporterOptions reporter_options);

    // Declaration order = teardown order.
    std::optional<DeviceConfig> config_;
    std::optional<game_reporter::GameReporter> game_reporter_;
    std::optional<user::UserManager> user_manager_;
    std::optional<matchmaking::MatchmakingClient> matchmaking_;
    // The music exports come from any of the emulator's threads. `jukebox_mutex_` guards the field
    // and is held only to use or swap it; `configure_mutex_` lets one switch at a time check and
    // start or drop a player (starting opens the disc image, which the exports need not wait for).
    std::mutex configure_mutex_;
    std::mutex jukebox_mutex_;
    std::optional<jukebox::Jukebox> jukebox_;  // dropped last
};

}  // namespace exi
