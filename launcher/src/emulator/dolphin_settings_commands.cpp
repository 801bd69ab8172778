// The page's two commands on the emulator settings; both run synchronously on the thread that
// delivers the call.

#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/emulator/ini_failure.h"

namespace launcher {

CausedResult dolphin_settings(AppState& state) {
    auto settings = read_dolphin_settings(dolphin_folder(state.app_dir));
    // The page only hides the settings it could not load: the log line is the player's trace. The
    // cause and the file travel beside the text all the same, as with every read of the file.
    if (!settings) return std::unexpected(caused_refusal(ini_file_failure("dolphin_settings", settings.error())));
    return dolphin_settings_json(*settings);
}

CausedResult set_dolphin_settings(AppState& state, const DolphinSettings& settings) {
    if (state.dolphin_running.load(std::memory_order_seq_cst)) return std::unexpected(CausedRefusal("dolphinRunning"));
    // An installation may be swapping the emulator folder right now; writing into it could land
    // in the folder that is about to be thrown away.
    if (state.install_running.load(std::memory_order_seq_cst)) return std::unexpected(CausedRefusal("installing"));
    auto written = write_dolphin_settings(dolphin_folder(state.app_dir), settings);
    if (!written) return std::unexpected(caused_refusal(ini_file_failure("set_dolphin_settings", written.error())));
    return Json(nullptr);
}

}  // namespace launcher
