#pragma once
// The launcher's start-up: assembles the shell (plugins dialog, opener, updater; the setup hook;
// the command dispatcher), builds the application context on a thread with an 8 MiB stack and
// hands control to the shell's event loop, which ends the process itself.

#include <functional>

#include "launcher/shell/app.h"

namespace launcher {

// Called by main() on the process's main thread; never returns.
[[noreturn]] void run();

// The launcher's handler of the page's calls (the command dispatcher).
[[nodiscard]] shell::CommandHandler command_handler();

// `run` with the context made by `make_context` on the context thread and `handler` for the
// page's calls. When the context thread ends by a fatal error, one line goes to stderr and the
// process ends with exit code 101.
[[noreturn]] void run_with(const std::function<shell::Context()>& make_context,
                           shell::CommandHandler handler = command_handler());

// The launcher's own context: AppConfig over the embedded asset table.
[[nodiscard]] shell::Context generate_context();

}  // namespace launcher
