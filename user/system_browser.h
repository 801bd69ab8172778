#pragma once
// Opening a web address in the player's default browser: `xdg-open <address>` started with
// posix_spawnp and an argv array, never through a shell. The address is one argument whatever it
// holds. Success means the opener program was started; it is reaped by a detached thread so that
// neither the caller waits for the browser nor a finished opener lingers as a zombie.
//
// Callers hold a `BrowserOpener`, so tests hand in a recorder instead of starting a browser.

#include <functional>
#include <string>

#include "common/error.h"

namespace user {

using BrowserOpener = std::function<common::Result<void>(const std::string& address)>;

[[nodiscard]] common::Result<void> open_in_system_browser(const std::string& address);

// The same with another opener program (looked up in PATH like xdg-open); for tests.
[[nodiscard]] common::Result<void> open_with_program(const std::string& program, const std::string& address);

}  // namespace user
