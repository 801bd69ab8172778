/*
 * Answers whether an install would change anything. With no emulator executable in the app folder
 * the answer is false at once; a practice bundle decides by comparing its labels with the recorded
 * versions; otherwise only an online launcher asks the service for its latest build.
 */
#include "launcher/src/install/check_update.h"

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/install/bundle.h"
#include "launcher/src/install/version.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/paths.h"

namespace launcher {

namespace installer {

namespace {

// Each failure path returns through here, so the error log line and the returned failure carry the
// same text.
std::unexpected<Failure> logged_failure(Failure failure) {
    log_line(LogLevel::Error, fmt::format("check_update: {}", failure.text()));
    return std::unexpected(std::move(failure));
}

}  // namespace

Caused<bool> check_for_update(AppState& state, const ServiceConfig& service) {
    if (!launcher::is_regular_file(dolphin_exe_path(state.app_dir))) return false;
    Settings settings = settings_snapshot(state);

    if (state.practice_bundle) {
        auto bundle = read_bundle(*state.practice_bundle);
        if (!bundle) return logged_failure(source_failure(bundle.error(), FailureCause::DamagedBundle));
        InstallParts parts = bundle_needs(*bundle, state.app_dir, settings.installed_version, settings.pelko_version);
        return parts.dolphin || parts.pelko;
    }
    if (!service.online) return false;

    std::string_view key = platform_key(settings);
    auto latest = latest_build_version(state.web_client, service.api_base, key);
    if (!latest) return logged_failure(Failure(latest.error(), FailureCause::Network));
    // An update is due only when the service named a build and nothing is recorded or the two tags
    // differ after normalize_etag.
    bool update = latest->has_value() &&
                  (!settings.installed_version ||
                   normalize_etag(*settings.installed_version) != normalize_etag((*latest)->etag));
    std::optional<std::string> latest_etag;
    if (*latest) latest_etag = (*latest)->etag;
    log_info(fmt::format("check_update: {}, installed {}, latest {}, update {}", key,
                         common::debug_option(settings.installed_version), common::debug_option(latest_etag), update));
    return update;
}

}  // namespace installer
}  // namespace launcher
