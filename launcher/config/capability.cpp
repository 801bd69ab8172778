/*
 * Builds the page's capability by copying the two fixed command lists: the 21 launcher commands as
 * app commands and the four window commands as shell commands.
 */
#include "launcher/config/capability.h"

namespace launcher {

shell::Capability page_capability() {
    shell::Capability capability;
    capability.app_commands.assign(launcher_commands.begin(), launcher_commands.end());
    capability.shell_commands.assign(page_window_commands.begin(), page_window_commands.end());
    return capability;
}

}  // namespace launcher
