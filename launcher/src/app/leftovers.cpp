/*
 * Settles what a stopped launcher left: the emulator's pending settings edit is settled first,
 * then the stale temporaries beside launcher.json, the user file and the emulator's settings files
 * are removed; a failure is logged and the next step still runs.
 */
#include "launcher/src/app/leftovers.h"

#include <array>

#include <fmt/format.h>

#include "common/write_atomic.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/settings.h"
#include "launcher/src/emulator/dolphin_ini.h"

namespace launcher {

void settle_leftovers(const std::filesystem::path& app_dir) {
    // The emulator's settings folder, taken as the parent of its Dolphin.ini path.
    const auto folder = dolphin_config_path(dolphin_folder(app_dir), "Dolphin.ini").parent_path();
    if (auto settled = settle_ini_edits(folder); !settled)
        log_line(LogLevel::Error, fmt::format("start: {}: {}", folder.string(), settled.error().text()));
    const std::array targets{
        settings_path(app_dir),
        user_json_path(app_dir),
        folder / "Dolphin.ini",
        folder / "GFX.ini",
        folder / "Logger.ini",
        folder / ini_pending_name,
    };
    // The logged name adds ".tmp" to the target; the removal is given the target's own path.
    for (const auto& target : targets)
        if (auto removed = common::remove_stale_temporary(target); !removed)
            log_line(LogLevel::Error, fmt::format("start: {}.tmp: {}", target.string(), removed.error().text()));
}

}  // namespace launcher
