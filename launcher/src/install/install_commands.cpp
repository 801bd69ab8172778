// The page commands install and check_update, as the dispatcher calls them: the linked
// edition's service settings, and the page's progress channel.

#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/install/check_update.h"
#include "launcher/src/install/install_command.h"

namespace launcher {

CausedResult install(AppState& state, const shell::Channel& on_event) {
    auto progress = [&on_event](const installer::InstallProgress& message) {
        (void)installer::serialize_install_progress(message, on_event);  // a page that went away stops nothing
    };
    auto result = installer::run_install(state, progress, installer::edition_service_config());
    if (!result) return std::unexpected(caused_refusal(result.error()));
    return Json(nullptr);
}

CausedResult check_update(AppState& state) {
    auto answer = installer::check_for_update(state, installer::edition_service_config());
    if (!answer) return std::unexpected(caused_refusal(answer.error()));
    return Json(*answer);
}

}  // namespace launcher
