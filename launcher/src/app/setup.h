#pragma once
// The setup hook: runs once on the shell's main thread when the event loop starts, after the
// main window exists and before any command is served. It finds the data folder, installs the
// log and (only with a log) the panic hook, writes the two start lines, reads the settings,
// looks for the practice bundle beside the executable, builds the one HTTP client and hands
// AppState to the shell's state store.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/shell/shell.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/app/single_instance.h"
#include "launcher/src/app/stop_language.h"

namespace launcher {

std::expected<void, std::string> setup(const shell::AppHandle& app);

// What stops the start-up when the data folder's lock cannot be taken, worded by its cause (a
// read-only disk, no access, a full disk, a file in the folder's way) and with the system's text;
// only a cause of the lock's own speaks of the lock. In `language`, the system's text as it is.
[[nodiscard]] std::string start_stop_text(const InstanceLockFailure& failure, StopLanguage language);

struct PreparedState {
    std::unique_ptr<AppState> state;
    bool log_open = false;   // launcher.log was installed
    bool panic_hook = false;  // the panic hook was put in place by this call
};

// Why a start-up stops: the text the start-up window and stderr show, and the cause of the
// failure that stopped it ("readFault", "systemLimit", ...; empty when there is none).
struct StartStop {
    std::string text;
    std::string cause;
};

// The steps of `setup` up to the state store, with the local data folder and the executable's
// folder given (each may be the failure of finding it). Fails when the local data folder is
// unknown (then nothing has been created or written), and when launcher.json is there but cannot
// be read (then only the log has been written): a launcher that went on without the player's
// settings would write over them at its first change, so the file is left as it is. A stop is
// worded in `language`.
[[nodiscard]] std::expected<PreparedState, StartStop> prepare_app_state(
    const std::expected<std::filesystem::path, std::string>& local_data_dir,
    const std::expected<std::filesystem::path, std::string>& resource_dir,
    StopLanguage language = StopLanguage::English);

// The folder `practice` of `resource_dir` when it holds a regular file bundle.json (links
// followed), else none.
[[nodiscard]] std::optional<std::filesystem::path> find_practice_bundle(
    const std::expected<std::filesystem::path, std::string>& resource_dir);

}  // namespace launcher
