/*
 * Forwards to the shell handle's lookup of the window labelled "main".
 */
#include "launcher/src/app/main_window.h"

namespace launcher {

std::optional<shell::Window> main_window(const shell::AppHandle& app) { return app.get_window("main"); }

}  // namespace launcher
