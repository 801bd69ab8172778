#pragma once
// The emulator's configuration windows: `launch` with "controllers" or "graphics" starts
// Glisso_Dolphin.exe with "--config-window" and the window's name, after switching on the
// emulator's file logging in Logger.ini. One detached waiter thread per window waits for the
// emulator to end, then clears dolphin_running, restores the launcher's window and emits
// dolphin-running false.
//
// Threads: start_dolphin_window runs on the thread that delivers the launch command. The waiter
// holds a copy of the application handle and the claim on dolphin_running.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/shell.h"
#include "launcher/src/commands/busy.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/practice/process.h"

namespace launcher {

struct AppState;

// The text of Logger.ini prepared for a configuration window: [Options] WriteToFile = True,
// Verbosity = 4 unless it already holds a number of at least 4, and [Logs] GLISSO, GLISSO_ONLINE,
// GLISSO_EXT_ONLINE, NETPLAY = True. A text that needs none of these changes comes back equal.
[[nodiscard]] std::string prepare_logger_ini(const std::string& text);

// `mode` is Controllers or Graphics. Refusals, in this order: "installing", "notInstalled" (the
// emulator executable), "dolphinRunning" (or "installing" when an installation took its flag
// meanwhile); a failed start is the system's text, with the cause startFailed. A failure to read
// or write Logger.ini is only logged. On success dolphin-running true has been emitted.
[[nodiscard]] installer::Caused<> start_dolphin_window(const shell::AppHandle& app, AppState& state, LaunchMode mode);

// The waiter's body: waits for the emulator, logs how it ended, releases `run`, unminimises and
// focuses `window` when there was one, then emits dolphin-running false.
void wait_for_dolphin(Child child, shell::AppHandle app, std::optional<shell::Window> window, BusyGuard run);

// Starts an unnamed, detached thread running wait_for_dolphin.
// Refused by the system: everything given is dropped (the emulator is neither waited for nor
// ended).
[[nodiscard]] common::Result<void> spawn_dolphin_waiter(Child child, shell::AppHandle app,
                                                        std::optional<shell::Window> window, BusyGuard run);

}  // namespace launcher
