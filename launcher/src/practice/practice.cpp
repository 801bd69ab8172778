#include "launcher/src/practice/practice.h"

#include <fcntl.h>

#include <system_error>

#include <fmt/format.h>

#include "common/make_folders.h"
#include "common/text.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/emulator/ini_failure.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/practice/practice_reader.h"
#include "launcher/src/app/settings.h"
#include "launcher/src/app/white_space.h"

namespace launcher {

namespace {

// The disc image as Pelko must see it: Pelko runs in its own folder, so a relative path
// (relative to the launcher's working folder, where it was chosen and checked) is made
// absolute. None when there is no path or nothing at it; the system's error when it could not
// tell.
common::Result<std::optional<std::filesystem::path>> disc_image(const Settings& settings) {
    if (!settings.iso_path || settings.iso_path->empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(*settings.iso_path, ec);
    if (ec) return std::unexpected(common::Error::from_errno(ec.value()));
    if (TRY(file_kind(absolute)) == FileKind::Absent) return std::nullopt;
    return absolute;
}

std::uint8_t read_online_delay(const std::filesystem::path& dolphin_dir) {
    auto text = read_ini_file(dolphin_config_path(dolphin_dir, "Dolphin.ini"));
    if (!text) return DEFAULT_ONLINE_DELAY;
    return online_delay_from(ini_get(*text, "Glisso", "OnlineDelay"));
}

}  // namespace

PracticePaths practice_paths(const std::filesystem::path& app_dir) {
    std::filesystem::path dolphin_dir = dolphin_folder(app_dir);
    return PracticePaths{
        .dolphin_exe = dolphin_exe_path(app_dir),
        .python = pelko_python_path(app_dir),
        .script = app_dir / "pelko" / "app" / "training" / "practice_online.py",
        .pelko_dir = app_dir / "pelko",
        .pelko_log = app_dir / "logs" / "pelko.log",
        .dolphin_dir = dolphin_dir,
        .player_config = dolphin_dir / "User" / "Config",
        .practice_home = app_dir / "practice",
        .bot_home = app_dir / "practice-pelko",
        .model_cache = app_dir / "pelko-models",
    };
}

std::vector<std::string> pelko_arguments(const PracticePaths& paths, const std::filesystem::path& iso,
                                         const Options& options) {
    return {
        "-u",
        paths.script.string(),
        "--dolphin",
        paths.dolphin_dir.string(),
        "--iso",
        iso.string(),
        "--level",
        std::to_string(options.level),
        "--character",
        options.character.empty() ? std::string("RANDOM") : options.character,
        "--input-delay",
        std::to_string(options.input_delay),
        "--home",
        paths.practice_home.string(),
        "--bot-home",
        paths.bot_home.string(),
        "--player-config",
        paths.player_config.string(),
        "--player-display",
        "--batch",
        "--log-file",
        "-",
    };
}

installer::Caused<> start_practice(const shell::AppHandle& app, AppState& state, const PracticeTimings& timings) {
    using installer::Failure;
    using installer::FailureCause;
    const auto refused = [](std::string code) { return std::unexpected(Failure(std::move(code), FailureCause::None)); };
    if (state.install_running.load()) return refused("installing");
    const PracticePaths paths = practice_paths(state.app_dir);
    if (!TRY(program_installed(paths.dolphin_exe)) || !TRY(program_installed(paths.python))) return refused("notInstalled");
    const Settings chosen = settings_snapshot(state);
    auto reached = disc_image(chosen);
    if (!reached) {
        log_line(LogLevel::Error, fmt::format("practice: disc image {}: {}", *chosen.iso_path, reached.error().text()));
        return std::unexpected(Failure("isoMissing", FailureCause::None).with_detail(reached.error().text()));
    }
    const std::optional<std::filesystem::path>& iso = *reached;
    if (!iso) return refused("isoMissing");

    // Takes dolphin_running, then backs out with "installing" if an installation took its flag
    // in the meantime. Every return from here on drops the claim, which clears the flag.
    auto run = acquire_dolphin_run(state);
    if (!run) return refused(run.error());

    auto settings = read_dolphin_settings(paths.dolphin_dir);
    if (!settings) return std::unexpected(ini_file_failure("practice", settings.error()));
    const Options options{
        .level = settings->practice_level,
        .character = settings->pelko_character,
        .input_delay = read_online_delay(paths.dolphin_dir),
    };

    auto rotated = rotate_log(paths.pelko_log);
    if (!rotated)
        log_line(LogLevel::Error, fmt::format("practice: rotating pelko.log: {}", rotated.error().text()));
    // The log and the folders below are written in the data folder: a system error there keeps its
    // cause (a full disk, no access, a disk fault). A log that could not be rotated is written on.
    auto log = rotated ? create_log_file(paths.pelko_log) : continue_log_file(paths.pelko_log);
    if (!log) {
        const Failure failed = installer::own_side_failure(log.error());
        return std::unexpected(Failure(fmt::format("{}: {}", paths.pelko_log.string(), failed.text()), failed.cause()));
    }

    const Settings fresh = settings_snapshot(state);
    log_info(fmt::format("practice: {}, build {}, Pelko {}, iso {}", debug_form(options),
                         common::debug_option(fresh.installed_version), common::debug_option(fresh.pelko_version),
                         iso->string()));

    for (const auto& dir : {paths.model_cache, paths.practice_home, paths.bot_home}) {
        std::error_code ec;
        common::make_folders(dir, ec);
        if (ec) return std::unexpected(installer::own_side_failure(common::Error::from_errno(ec.value())));
    }

    auto child = spawn_process(SpawnOptions{
        .program = paths.python,
        .args = pelko_arguments(paths, *iso, options),
        .working_dir = paths.pelko_dir,
        .env_add = {{"PELKO_CACHE", paths.model_cache.string()}, {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}},
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Pipe,
        .stderr_mode = Stdio::Pipe,
        .session = Session::New,
    });
    if (!child) return std::unexpected(installer::start_failure(child.error()).of(paths.python.string()));

    auto output = std::make_shared<PracticeOutput>(std::move(*log), timings.pelko_log_cap);
    auto channel = make_reader_done_channel();
    const pid_t pid = child->pid();
    log_info(fmt::format("practice: Pelko started, pid {}, log {}", pid, paths.pelko_log.string()));
    // Sent before any thread of the run exists, so the page can never see a status or the end
    // of the run before it has seen the start.
    emit_dolphin_running(app, true);
    // A run nothing watches would never be reported: Pelko is stopped, and the page told, when
    // the system refuses one of its threads. The monitor takes the claim on dolphin_running; until
    // then it is released here, before the page hears of the end.
    const auto unwatched = [&](const common::Error& refused) {
        stop_started_child(pid);
        (void)output->write_closing_line(fmt::format("-- launcher: Pelko stopped ({})", refused.text()));
        log_line(LogLevel::Error, fmt::format("practice: Pelko stopped, {}", refused.text()));
        run->release();
        emit_dolphin_running(app, false);
        return std::unexpected(installer::Failure(refused, installer::FailureCause::SystemLimit));
    };
    if (auto out = child->take_stdout())
        if (auto started = spawn_output_reader(std::move(*out), output, app, channel.first.clone()); !started)
            return unwatched(started.error());
    if (auto err = child->take_stderr())
        if (auto started = spawn_output_reader(std::move(*err), output, std::nullopt, channel.first.clone()); !started)
            return unwatched(started.error());
    { ReaderDoneSender launch_sender = std::move(channel.first); }  // closes once both readers end
    if (auto started = spawn_practice_monitor(std::move(*child), output, app, std::move(channel.second),
                                              std::move(*run), timings);
        !started)
        return unwatched(started.error());
    return {};
}

std::optional<std::string> meaningful_line(std::string_view line) {
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty() || trimmed.starts_with("STATUS ") || trimmed.find('\r') != std::string_view::npos ||
        trimmed.find("\u2588") != std::string_view::npos)
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> failure_detail_in(std::span<const std::string_view> lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (trim_white_space_start(*it).starts_with("FAIL")) return std::string(trim_white_space(*it));
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (auto line = meaningful_line(*it)) return line;
    }
    return std::nullopt;
}

void watch_practice(Child child, std::shared_ptr<PracticeOutput> output, shell::AppHandle app,
                    ReaderDoneReceiver readers_done, BusyGuard run, PracticeTimings timings) {
    const common::Result<ExitStatus> waited = child.wait();

    // A reader that is still running (a grandchild holding the pipe) does not hold up the end.
    for (int wait = 0; wait < 2; ++wait) {
        if (readers_done.wait_for(timings.reader_wait) != ReaderDoneReceiver::Outcome::Message) break;
    }

    const bool failed = !waited || !waited->success();
    std::string detail;
    if (failed) {
        auto found = output->search_lines(failure_detail_in);
        if (found) {
            detail = std::move(*found);
        } else if (waited) {
            detail = fmt::format("Pelko exited: {}", waited->text());
        } else {
            detail = fmt::format("waiting for Pelko: {}", waited.error().text());
        }
    }

    const std::string result = waited ? fmt::format("Ok({})", waited->debug()) : fmt::format("Err({})", waited.error().text());
    (void)output->write_closing_line(fmt::format("-- launcher: Pelko ended ({})", result));
    if (failed) {
        log_line(LogLevel::Error, fmt::format("practice: Pelko stopped: {}", detail));
    } else {
        log_info("practice: Dolphin and Pelko closed");
    }

    run.release();
    if (auto window = main_window(app)) {
        window->unminimize();
        window->set_focus();
    }
    if (failed) emit_text_event(app, "practice-failed", detail);
    emit_dolphin_running(app, false);
}

common::Result<void> spawn_practice_monitor(Child child, std::shared_ptr<PracticeOutput> output, shell::AppHandle app,
                                           ReaderDoneReceiver readers_done, BusyGuard run, PracticeTimings timings) {
    return start_detached_thread([child = std::move(child), output = std::move(output), app = std::move(app),
                           readers_done = std::move(readers_done), run = std::move(run), timings]() mutable {
        watch_practice(std::move(child), std::move(output), std::move(app), std::move(readers_done), std::move(run),
                       timings);
    });
}

}  // namespace launcher
