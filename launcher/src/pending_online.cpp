// Temporary: lets the program link until the online access and self-update land; deleted by
// their owner then.

#include "launcher/src/command_bodies.h"

namespace launcher {
namespace {
CommandResult not_available() { return std::unexpected(std::string("notAvailable")); }
}  // namespace

CommandResult login(const shell::AppHandle&, AppState&, const shell::Channel&) { return not_available(); }
CommandResult check_launcher_update(const shell::AppHandle&, AppState&) { return not_available(); }
CommandResult install_launcher_update(const shell::AppHandle&, AppState&, const shell::Channel&) {
    return not_available();
}
CommandResult player_stats(AppState&) { return not_available(); }
CommandResult duo_state(AppState&) { return not_available(); }
CommandResult duo_invite(AppState&) { return not_available(); }
CommandResult duo_leave(AppState&) { return not_available(); }

}  // namespace launcher
