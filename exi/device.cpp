#include "exi/device.h"

#include <utility>

#include "dolphin/log.h"
#include "glisso-hq-api/api_client.h"

namespace exi {

std::unique_ptr<GlissoEXIDevice> GlissoEXIDevice::create(DeviceConfig config) {
    return assemble(std::move(config), std::nullopt, user::UserManagerOptions{}, game_reporter::GameReporterOptions{});
}

std::unique_ptr<GlissoEXIDevice> GlissoEXIDevice::create_with(DeviceConfig config, glisso_hq_api::ApiClient api,
                                                              user::UserManagerOptions user_options,
                                                              game_reporter::GameReporterOptions reporter_options) {
    return assemble(std::move(config), std::move(api), std::move(user_options), reporter_options);
}

std::unique_ptr<GlissoEXIDevice> GlissoEXIDevice::assemble(DeviceConfig config,
                                                           std::optional<glisso_hq_api::ApiClient> given_api,
                                                           user::UserManagerOptions user_options,
                                                           game_reporter::GameReporterOptions reporter_options) {
    logging::info(logging::GLISSO_EXT_ONLINE, "Starting GlissoEXIDevice");
    // The service client comes first: the device's services each get a copy of it.
    glisso_hq_api::ApiClient api =
        given_api ? std::move(*given_api) : glisso_hq_api::build_api_client(config.glisso_semver);
    // Loads both connect-code lists.
    user::UserManager user_manager(api, config.user_config_folder, config.glisso_semver, std::move(user_options));
    return std::unique_ptr<GlissoEXIDevice>(
        new GlissoEXIDevice(std::move(config), api, std::move(user_manager), reporter_options));
}

GlissoEXIDevice::GlissoEXIDevice(DeviceConfig config, const glisso_hq_api::ApiClient& api,
                                 user::UserManager user_manager, game_reporter::GameReporterOptions reporter_options)
    : config_(std::move(config)),
      // Starts the reporter's three threads; the disc-image check begins at once.
      game_reporter_(std::in_place, api, user_manager, config_->iso_path, config_->user_config_folder,
                     reporter_options),
      user_manager_(std::move(user_manager)) {
    user_manager_->watch_for_login();
    matchmaking_.emplace(*user_manager_, config_->glisso_semver);
}

GlissoEXIDevice::~GlissoEXIDevice() { teardown(); }

void GlissoEXIDevice::teardown() {
    config_.reset();
    // Stops and joins the queue and status threads (each waiting report gets one more try, all of
    // them within the wind-down's deadline of two request limits), then waits for the disc-image hash.
    game_reporter_.reset();
    // The last copy of the manager stops and joins the user-file watcher.
    user_manager_.reset();
    // A running search is cancelled and its thread let go: it keeps its own share of the user.
    matchmaking_.reset();
    std::lock_guard configuring(configure_mutex_);
    take_jukebox();
}

void GlissoEXIDevice::configure_jukebox(std::uint8_t is_enabled, std::uint8_t initial_dolphin_system_volume,
                                        std::uint8_t initial_dolphin_music_volume) {
    std::lock_guard configuring(configure_mutex_);
    if (is_enabled != 1) {
        take_jukebox();
        return;
    }
    if (std::lock_guard lock(jukebox_mutex_); jukebox_) {
        logging::warn(logging::GLISSO_EXT_ONLINE, "Jukebox is already active");
        return;
    }
    auto started = jukebox::Jukebox::create(config_ ? config_->iso_path : std::string(), initial_dolphin_system_volume,
                                            initial_dolphin_music_volume);
    if (!started) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to start Jukebox", logging::field("error", started.error()));
        return;
    }
    std::lock_guard lock(jukebox_mutex_);
    jukebox_.emplace(std::move(*started));
}

void GlissoEXIDevice::take_jukebox() {
    std::optional<jukebox::Jukebox> taken;
    {
        std::lock_guard lock(jukebox_mutex_);
        if (jukebox_) taken.emplace(std::move(*jukebox_));
        jukebox_.reset();
    }
    // Dropped outside the player's lock: the exports see it gone at once. Every message an export
    // sent under the lock is already queued ahead of the player's "Dropped".
}

}  // namespace exi
