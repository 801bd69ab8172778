#pragma once
// A practice run against Pelko: `start_practice` checks that a run may start, prepares pelko.log
// and starts Pelko's interpreter; two output readers (practice_reader.h) and one monitor watch
// the run on their own detached threads. The monitor reports the end to the page: practice-failed
// with a failure detail when the run failed, then dolphin-running false.
//
// Threads: start_practice runs on the thread that delivers the launch command and returns as
// soon as the three threads are started. The monitor holds a copy of the application handle,
// a share of PracticeOutput and the claim on dolphin_running; nothing it uses can go away
// before it ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "launcher/shell/shell.h"
#include "launcher/src/commands/busy.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/practice/practice_done.h"
#include "launcher/src/practice/practice_options.h"
#include "launcher/src/practice/practice_output.h"
#include "launcher/src/practice/process.h"

namespace launcher {

struct AppState;

// Waits that tests shorten. The real rule: the monitor waits at most twice 3 seconds for the
// readers after Pelko has ended.
struct PracticeTimings {
    std::chrono::nanoseconds reader_wait = std::chrono::seconds(3);
    std::uint64_t pelko_log_cap = PELKO_LOG_CAP;
};

// The files and folders of a practice run inside the data folder.
struct PracticePaths {
    std::filesystem::path dolphin_exe;      // dolphin/Glisso_Dolphin.exe
    std::filesystem::path python;           // pelko/python/python.exe
    std::filesystem::path script;           // pelko/app/training/practice_online.py
    std::filesystem::path pelko_dir;        // pelko (Pelko's working folder)
    std::filesystem::path pelko_log;        // logs/pelko.log
    std::filesystem::path dolphin_dir;      // dolphin
    std::filesystem::path player_config;    // dolphin/User/Config
    std::filesystem::path practice_home;    // practice
    std::filesystem::path bot_home;         // practice-pelko
    std::filesystem::path model_cache;      // pelko-models (PELKO_CACHE)
};
[[nodiscard]] PracticePaths practice_paths(const std::filesystem::path& app_dir);

// The 22 arguments of Pelko's interpreter for a run with `iso` (an absolute path).
[[nodiscard]] std::vector<std::string> pelko_arguments(const PracticePaths& paths, const std::filesystem::path& iso,
                                                       const Options& options);

// Starts a practice run (see the file comment). Refusals, in this order: "installing",
// "notInstalled" (emulator, then Pelko's interpreter), "isoMissing", "dolphinRunning" (or
// "installing" when an installation took its flag meanwhile); then I/O failures as their display
// text, "<pelko.log path>: <error>" when the log cannot be created. Every failure after the claim
// on dolphin_running releases it. On success dolphin-running true has been emitted.
// The failure's cause: none for a refusal or an unreadable emulator setting; what the system
// names for pelko.log and the run's folders (a disk fault when it names none); startFailed when
// Pelko's interpreter cannot be started.
[[nodiscard]] installer::Caused<> start_practice(const shell::AppHandle& app, AppState& state,
                                                 const PracticeTimings& timings = {});

// The trimmed line, or none when it is empty, begins with "STATUS ", or holds a carriage return
// or U+2588 (progress bars).
[[nodiscard]] std::optional<std::string> meaningful_line(std::string_view line);

// The failure detail found in the last lines (oldest first): the newest line that begins with
// "FAIL" after its leading white space, trimmed; else the newest meaningful line; else none.
[[nodiscard]] std::optional<std::string> failure_detail_in(std::span<const std::string_view> lines);

// The monitor's body: waits for Pelko, then for the readers, writes the closing line
// "-- launcher: Pelko ended (<result>)" into pelko.log (the result is "Ok(<ExitStatus::debug>)",
// or "Err(<error text>)" when the wait failed), logs the end, releases `run` (dolphin_running), restores and focuses the main
// window, emits practice-failed when the run failed and then dolphin-running false.
void watch_practice(Child child, std::shared_ptr<PracticeOutput> output, shell::AppHandle app,
                    ReaderDoneReceiver readers_done, BusyGuard run, PracticeTimings timings);

// Starts an unnamed, detached thread running watch_practice.
// Refused by the system: everything given is dropped (the child is neither waited for nor ended).
[[nodiscard]] common::Result<void> spawn_practice_monitor(Child child, std::shared_ptr<PracticeOutput> output,
                                                          shell::AppHandle app, ReaderDoneReceiver readers_done,
                                                          BusyGuard run, PracticeTimings timings);

}  // namespace launcher
