#pragma once
// The launcher's own window, the one labelled "main" (created by the shell from the application
// configuration). Any thread may call this; the window's operations are posted to the GTK thread.

#include <optional>

#include "launcher/shell/shell.h"

namespace launcher {

// The window labelled "main" with its web view, or none when there is no such window.
[[nodiscard]] std::optional<shell::Window> main_window(const shell::AppHandle& app);

}  // namespace launcher
