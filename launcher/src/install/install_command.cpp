/*
 * Carries out the install command. run_install logs the start and hands over to install_guarded,
 * which takes the guard from acquire_install and then picks the source: the practice bundle when
 * the state holds one, otherwise the online service, otherwise the "noBundle" refusal. Each source
 * reports the unpacking step and runs its unpack on the blocking pool through on_blocking_pool.
 * Only after the unpack succeeds does it write the installed versions to the settings, and a
 * failed save becomes a file failure that names the settings path. run_install logs the outcome as
 * an error line with the failure text or as an info line with the versions read back from the
 * settings.
 */
#include "launcher/src/install/install_command.h"

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/busy.h"
#include "launcher/src/install/blocking_install.h"
#include "launcher/src/install/bundle.h"
#include "launcher/src/install/download.h"
#include "launcher/src/install/version.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/runtime.h"

namespace launcher {

namespace installer {

namespace fs = std::filesystem;

namespace {

// A failure of our own making (a failure code): no cause to word.
std::unexpected<Failure> uncaused(std::string text) { return std::unexpected(Failure(std::move(text), FailureCause::None)); }

// Runs a blocking install body on the blocking pool; a task that ended by an exception is the
// pool's failure (or the system's shortage), not the install's error.
template <class F>
Caused<> on_blocking_pool(F&& body) {
    // An exception from the pooled task becomes a failure here instead of leaving the command: a
    // std::exception keeps its cause through thrown_failure, and anything else is an uncaused
    // "background task failed".
    try {
        return run_blocking(std::forward<F>(body));
    } catch (const std::exception&) {
        return std::unexpected(thrown_failure(std::current_exception(), "background task failed"));
    } catch (...) {
        return uncaused("background task failed");
    }
}

// The settings are the launcher's own: their save fails by the system's cause, its file named.
Caused<> saved_settings(AppState& state, common::Result<void> saved) {
    if (!saved)
        return std::unexpected(own_file_failure("install", FileStep::Write, settings_path(state.app_dir), saved.error()));
    return {};
}

Caused<> install_from_practice_bundle(AppState& state, const fs::path& bundle_dir, const ProgressSink& progress) {
    // The error text gets the prefix "bundle.json: " and keeps the OS code, so a refusal reads,
    // for example, "bundle.json: invalid length 1, expected struct Bundle with 2 elements".
    auto bundle = read_bundle(bundle_dir);
    // The bundle's description unreadable or wrong: the bundle is as good as damaged (unless the
    // system ran short of what reading takes).
    if (!bundle)
        return std::unexpected(source_failure(
            common::Error(fmt::format("bundle.json: {}", bundle.error().text()), bundle.error().os_code()),
            FailureCause::DamagedBundle));
    Settings settings = settings_snapshot(state);
    // bundle_needs compares the bundle's labels with the recorded versions; the log shows the
    // result as two booleans, e.g. "Dolphin true, Pelko true" on a first install.
    InstallParts parts = bundle_needs(*bundle, state.app_dir, settings.installed_version, settings.pelko_version);
    log_info(fmt::format("install: bundle {}; Dolphin {}, Pelko {}", bundle_log_text(*bundle), parts.dolphin,
                         parts.pelko));

    progress(InstallProgress::unpacking());
    // The task gets copies of bundle_dir, app_dir and parts, not references into state, so the
    // pool thread does not read the shared state.
    auto installed = on_blocking_pool([bundle_dir, app_dir = state.app_dir, parts] {
        return install_from_bundle(bundle_dir, app_dir, parts);
    });
    if (!installed) return installed;
    // The files are already swapped in by now, so a failed save still fails the command even
    // though the install itself is complete.
    return saved_settings(state, record_bundle_install(state, parts.dolphin, *bundle, parts.pelko));
}

Caused<> install_from_service(AppState& state, const ProgressSink& progress, const ServiceConfig& service) {
    Settings settings = settings_snapshot(state);
    std::string key(platform_key(settings));
    std::string url = fmt::format("{}/downloads/{}", service.api_base, key);
    auto downloaded = download_to_file(state.web_client, url, state.app_dir / "dolphin.zip.part", progress);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));

    progress(InstallProgress::unpacking());
    auto installed = on_blocking_pool([app_dir = state.app_dir] { return install_from_download(app_dir); });
    if (!installed) return installed;

    // The download's ETag names the build; without one the service's latest build is asked
    // instead, and if that fails or has none, installed_version is saved empty.
    std::optional<std::string> identity = std::move(downloaded->etag);
    if (!identity) {
        auto latest = latest_build_version(state.web_client, service.api_base, key);
        if (latest && *latest) identity = (*latest)->etag;
    }
    return saved_settings(state, update_settings(state, [&identity](Settings& s) { s.installed_version = identity; }));
}

Caused<> install_guarded(AppState& state, const ProgressSink& progress, const ServiceConfig& service) {
    // The guard stays alive until this function returns, so every path below, including the
    // refusals, runs under it.
    auto guard = acquire_install(state);
    if (!guard) return uncaused(std::move(guard.error()));
    if (state.practice_bundle) return install_from_practice_bundle(state, *state.practice_bundle, progress);
    if (service.online) return install_from_service(state, progress, service);
    return uncaused("noBundle");
}

}  // namespace

Caused<> run_install(AppState& state, const ProgressSink& progress, const ServiceConfig& service) {
    log_info(fmt::format("install: started (installed build {})",
                         common::debug_option(settings_snapshot(state).installed_version)));
    auto result = install_guarded(state, progress, service);
    if (!result) {
        log_line(LogLevel::Error, fmt::format("install: {}", result.error().text()));
        return result;
    }
    Settings after = settings_snapshot(state);
    log_info(fmt::format("install: done (build {}, Pelko {})", common::debug_option(after.installed_version),
                         common::debug_option(after.pelko_version)));
    return {};
}

}  // namespace installer
}  // namespace launcher
