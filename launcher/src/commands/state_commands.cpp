// The small commands of the page: state, language, sign-in address, logout, disc-image path and
// the web site. All run synchronously on the thread that delivers the call.

#include "launcher/src/commands/state_commands.h"
#include "common/sys.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.h"
#include "launcher/edition/edition.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/os_locale.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/settings.h"
#include "common/fd.h"

namespace launcher {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// launcher.json and user.json are the launcher's own files in its data folder: a system error
// while one is written or removed keeps its cause (a full disk, no access, a disk fault), and is
// logged with the file it struck, which the small print names too.
CausedResult from_save(std::string_view context, const std::filesystem::path& file, const common::Result<void>& saved) {
    if (!saved)
        return std::unexpected(
            caused_refusal(installer::own_file_failure(context, installer::FileStep::Write, file, saved.error())));
    return Json(nullptr);
}

CommandResult open_address(const shell::AppHandle& app, const std::string& url) {
    auto opened = app.opener().open_url(url);
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
}

}  // namespace

std::optional<Profile> signed_in_profile(const std::filesystem::path& app_dir) {
    // Read on the page's first question: whatever the player's folder holds under the name (a
    // FIFO, a device) must not hold the window.
    const auto bytes = common::read_small_file(user_json_path(app_dir));
    if (!bytes) return std::nullopt;
    auto profile = read_profile(*bytes);
    if (!profile || profile->uid.empty()) return std::nullopt;
    return std::move(*profile);
}

InstalledParts installed_parts(const std::filesystem::path& app_dir, bool online, bool has_bundle) {
    const bool emulator = launcher::is_regular_file(dolphin_exe_path(app_dir));
    const bool pelko = launcher::is_regular_file(pelko_python_path(app_dir));
    // The online edition without a practice bundle installs by download, which brings the
    // emulator only: it is installed once the emulator is, and practice is not to be had.
    const bool emulator_only = online && !has_bundle;
    return {.installed = emulator && (pelko || emulator_only), .practice = pelko};
}

CommandResult get_state(AppState& state) {
    const Settings settings = settings_snapshot(state);
    const InstalledParts parts = installed_parts(state.app_dir, build_online(), state.practice_bundle.has_value());
    const bool installed = parts.installed;
    const auto profile = signed_in_profile(state.app_dir);

    Json out = Json::object();
    out["osLocale"] = optional_text(os_locale());
    out["language"] = optional_text(settings.language);
    out["installed"] = installed;
    out["isoPath"] = optional_text(settings.iso_path);
    out["user"] = profile ? Json(profile_json(*profile)) : Json(nullptr);
    out["dolphinRunning"] = state.dolphin_running.load(std::memory_order_seq_cst);
    out["webUrl"] = std::string(web_url());
    out["online"] = build_online();
    out["practice"] = parts.practice;
    return out;
}

CausedResult set_language(AppState& state, const std::string& language) {
    if (language != "en" && language != "ja") return std::unexpected(std::string("badLanguage"));
    return from_save("set_language", settings_path(state.app_dir), save_language(state, language));
}

CommandResult reopen_login(const shell::AppHandle& app, AppState& state) {
    std::optional<std::string> url = *state.login_url.lock();  // never held while the browser opens
    if (!url) return std::unexpected(std::string("notLoggingIn"));
    return open_address(app, *url);
}

CommandResult cancel_login(AppState& state) {
    state.login_cancel.exchange(true, std::memory_order_seq_cst);
    return Json(nullptr);
}

CausedResult logout(AppState& state) {
    log_info("logout");
    if (common::sys::unlink(user_json_path(state.app_dir).c_str()) != 0) {
        const int code = errno;
        if (code != ENOENT)
            return from_save("logout", user_json_path(state.app_dir), std::unexpected(common::Error::from_errno(code)));
    }
    return Json(nullptr);
}

CausedResult save_iso(AppState& state, const std::string& path) {
    if (path.empty()) return std::unexpected(std::string("isoMissing"));
    const auto kind = file_kind(path);
    if (!kind) {
        // Still "missing" to the player, but with the system's reason: a folder they may not
        // enter or a failing disk is no file they lost.
        log_line(LogLevel::Error, fmt::format("save_iso: {}: {}", path, kind.error().text()));
        return std::unexpected(CausedRefusal("isoMissing", {}, kind.error().text()));
    }
    if (*kind != FileKind::Regular) return std::unexpected(std::string("isoMissing"));
    return from_save("save_iso", settings_path(state.app_dir),
                     update_settings(state, [&](Settings& s) { s.iso_path = path; }));
}

CommandResult open_web(const shell::AppHandle& app, const std::string& path) {
    if (!path.starts_with('/') || path.starts_with("//")) return std::unexpected(std::string("bad path"));
    return open_address(app, std::string(web_url()) + path);
}

}  // namespace launcher
