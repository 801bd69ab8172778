#pragma once
// The page command check_update: would an install change anything? With a practice bundle
// the bundle's labels decide; without one, an online launcher asks the service for its latest
// build; otherwise the answer is false. Nothing is installed yet: false (the page installs).
//
// Runs on the async runtime; reads the settings through a snapshot, takes no AppState flag and
// may run while an install runs.

#include <expected>
#include <string>

#include "launcher/src/install/service_config.h"

namespace launcher {

struct AppState;

namespace installer {

// The answer, or the failure text (already logged as "check_update: <text>").
[[nodiscard]] std::expected<bool, std::string> check_for_update(AppState& state, const ServiceConfig& service);

}  // namespace installer
}  // namespace launcher
