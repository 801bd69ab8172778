/*
 * Starts the emulator's configuration window and keeps the dolphin-running flag true for exactly
 * as long as that process lives. start_dolphin_window refuses early, then claims the flag. It
 * edits Logger.ini through prepare_logger_ini, spawns the emulator with the launcher's stdio and
 * emits dolphin-running true. The child, the main window and the claim move into
 * spawn_dolphin_waiter's detached thread. There wait_for_dolphin waits for the exit, drops the
 * claim, restores the window and emits false. Dropping the BusyGuard claim anywhere along this
 * path clears the flag.
 */
#include "launcher/src/emulator/config_window.h"

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/practice/practice_options.h"
#include "launcher/src/app/settings.h"

namespace launcher {

// Each ini_set works on the previous output. Verbosity is raised to 4 when it is missing,
// unparsable or below 4, so "2" becomes "4" and "5" is kept.
std::string prepare_logger_ini(const std::string& text) {
    std::string out = ini_set(text, "Options", "WriteToFile", "True");
    auto verbosity = ini_get(out, "Options", "Verbosity");
    auto level = verbosity ? parse_ini_u8(*verbosity) : std::nullopt;
    if (!level || *level < 4) out = ini_set(out, "Options", "Verbosity", "4");
    for (std::string_view key : {"GLISSO", "GLISSO_ONLINE", "GLISSO_EXT_ONLINE", "NETPLAY"})
        out = ini_set(out, "Logs", key, "True");
    return out;
}

// Refusals carry FailureCause::None, so the page shows only the code.
installer::Caused<> start_dolphin_window(const shell::AppHandle& app, AppState& state, LaunchMode mode) {
    const auto refused = [](std::string code) {
        return std::unexpected(installer::Failure(std::move(code), installer::FailureCause::None));
    };
    if (state.install_running.load()) return refused("installing");
    const std::filesystem::path exe = dolphin_exe_path(state.app_dir);
    // TRY returns early if program_installed itself fails.
    if (!TRY(program_installed(exe))) return refused("notInstalled");
    // The image path is read only for the log line. It is empty when no image is set, which gives
    // "iso " with nothing after it.
    const std::string iso = settings_snapshot(state).iso_path.value_or("");

    // Takes dolphin_running, then backs out with "installing" if an installation took its flag
    // in the meantime. Every return from here on drops the claim, which clears the flag.
    auto run = acquire_dolphin_run(state);
    // The claim is taken before Logger.ini is touched, so a refused launch leaves that file alone.
    if (!run) return refused(run.error());

    const std::filesystem::path dolphin_dir = dolphin_folder(state.app_dir);
    // A failure to edit Logger.ini is logged and the launch continues. The tests expect an
    // unchanged text to leave the file's inode as it was.
    if (auto edited = edit_ini_file(dolphin_config_path(dolphin_dir, "Logger.ini"), prepare_logger_ini); !edited)
        log_line(LogLevel::Error, fmt::format("launch: Logger.ini: {}", edited.error().text()));

    log_info(fmt::format("launch: {}, build {}, iso {}", debug_name(mode),
                         common::debug_option(settings_snapshot(state).installed_version), iso));

    auto child = spawn_process(SpawnOptions{
        .program = exe,
        .args = {"--config-window", mode == LaunchMode::Graphics ? "graphics" : "controllers"},
        .working_dir = dolphin_dir,
        .env_add = {},
        .stdin_mode = Stdio::Inherit,
        .stdout_mode = Stdio::Inherit,
        .stderr_mode = Stdio::Inherit,
        .session = Session::Same,
    });
    // Returning here drops the claim, which clears dolphin_running again.
    if (!child) return std::unexpected(installer::start_failure(child.error()).of(exe.string()));
    // The pid is saved now because the child is moved into the waiter below but may still need to
    // be stopped.
    const pid_t pid = child->pid();
    log_info(fmt::format("launch: Dolphin started, pid {}", pid));

    std::optional<shell::Window> window = main_window(app);
    // True is emitted before the waiter exists, so the waiter's false can never reach the page
    // first.
    emit_dolphin_running(app, true);
    // A window nothing waits for would hold dolphin_running for good: the emulator is closed, and
    // the page told, when the system refuses the waiter's thread (the claim went with it).
    if (auto started = spawn_dolphin_waiter(std::move(*child), app, std::move(window), std::move(*run)); !started) {
        stop_started_child(pid);
        log_line(LogLevel::Error, fmt::format("launch: Dolphin stopped, {}", started.error().text()));
        emit_dolphin_running(app, false);
        return std::unexpected(installer::Failure(started.error(), installer::FailureCause::SystemLimit));
    }
    return {};
}

// The method runs on the waiter thread and owns the child, the application handle and the claim.
void wait_for_dolphin(Child child, shell::AppHandle app, std::optional<shell::Window> window, BusyGuard run) {
    auto waited = child.wait();
    if (waited) {
        log_info(fmt::format("Dolphin exited: {}", waited->text()));
    } else {
        log_line(LogLevel::Error, fmt::format("waiting for Dolphin: {}", waited.error().text()));
    }
    // The flag is cleared before the window is raised and false is emitted, so a launch sent in
    // answer to that event is not refused as dolphinRunning.
    run.release();
    if (window) {
        window->unminimize();
        window->set_focus();
    }
    emit_dolphin_running(app, false);
}

// The lambda is mutable so its captures can be moved out into wait_for_dolphin.
common::Result<void> spawn_dolphin_waiter(Child child, shell::AppHandle app, std::optional<shell::Window> window,
                                         BusyGuard run) {
    return start_detached_thread([child = std::move(child), app = std::move(app), window = std::move(window),
                           run = std::move(run)]() mutable {
        wait_for_dolphin(std::move(child), std::move(app), std::move(window), std::move(run));
    });
}

}  // namespace launcher
