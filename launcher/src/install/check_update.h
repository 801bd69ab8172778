#pragma once
// The page command check_update: would an install change anything? With a practice bundle
// the bundle's labels decide; without one, an online launcher asks the service for its latest
// build; otherwise the answer is false. Nothing is installed yet: false (the page installs).
//
// Runs on the async runtime; reads the settings through a snapshot, takes no AppState flag and
// may run while an install runs.

#include "launcher/src/install/failure_cause.h"
#include "launcher/src/install/service_config.h"

namespace launcher {

struct AppState;

namespace installer {

// The answer, or the failure (its text already logged as "check_update: <text>") with its cause: the
// bundle's description that cannot be read is the bundle's damage, as for the install, unless the
// system ran short of what reading takes; the service not answering is the network.
[[nodiscard]] Caused<bool> check_for_update(AppState& state, const ServiceConfig& service);

}  // namespace installer
}  // namespace launcher
