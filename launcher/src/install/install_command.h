#pragma once
// The page command install: brings the emulator build and Pelko up to date, from the practice
// bundle when the launcher found one at start-up, otherwise (online launcher only) by
// downloading the latest emulator build. Refuses with "busy" while another install or a
// launcher update runs, "dolphinRunning" while the emulator or a practice run is active and
// "noBundle" when there is nothing to install from. Records what it installed in launcher.json.
//
// Runs on the async runtime; the unpacking and the folder swap run on the blocking pool. Holds
// install_running from its first check to its end, on every way out.

#include <expected>
#include <string>

#include "launcher/src/install/failure_cause.h"
#include "launcher/src/install/install_progress.h"
#include "launcher/src/install/service_config.h"

namespace launcher {

struct AppState;

namespace installer {

// Success, or the failure: its text (logged as "install: <text>") and its cause.
[[nodiscard]] Caused<> run_install(AppState& state, const ProgressSink& progress, const ServiceConfig& service);

}  // namespace installer
}  // namespace launcher
