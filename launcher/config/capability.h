#pragma once
// What the page may call: all of the launcher's own commands (no permission entries needed) and,
// of the shell's commands, only the four window operations of its title bar on its own window.
// The dialog, opener and updater plugins are for the launcher's code only.

#include <array>
#include <string_view>

#include "launcher/shell/core.h"

namespace launcher {

inline constexpr std::array<std::string_view, 21> launcher_commands{
    "get_state",         "set_language",          "login",          "reopen_login",
    "cancel_login",      "logout",                "pick_iso",       "check_iso",
    "save_iso",          "install",               "check_update",   "check_launcher_update",
    "install_launcher_update", "dolphin_settings", "set_dolphin_settings", "launch",
    "player_stats",      "duo_state",             "duo_invite",     "duo_leave",
    "open_web",
};

inline constexpr std::array<std::string_view, 4> page_window_commands{
    "window:close", "window:minimize", "window:start_dragging", "window:toggle_maximize"};

// The capability granted to the page of the window "main".
[[nodiscard]] shell::Capability page_capability();

}  // namespace launcher
