// Temporary: lets the program link until the installation lands; deleted by its owner then.

#include "launcher/src/command_bodies.h"

namespace launcher {

CommandResult install(AppState&, const shell::Channel&) { return std::unexpected(std::string("notAvailable")); }
CommandResult check_update(AppState&) { return std::unexpected(std::string("notAvailable")); }

}  // namespace launcher
