#pragma once
// The bodies of the page's commands, by owner. The dispatcher (dispatch_command.cpp) decodes the
// arguments, runs a body on the right thread and sends its answer: a JSON value, or a rejection
// text (a failure code such as "busy", or an error's display text), with a cause code beside it
// where the body gives one.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/shell/shell.h"

namespace launcher {

struct AppState;
struct DolphinSettings;
enum class LaunchMode;

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;

// A refusal whose cause the page words for the player (a failure of the launcher's own files or of
// a program it starts, an installation, a launcher update): the text, as the log and the page's
// small print show it, and the cause code beside it (empty: none). The detail goes in the small
// print under the page's words (empty: none): the system's text where the text is a failure code
// whose reason was the system's (a disc image that could not be reached), and the file with the
// system's text where a file of the launcher's own could not be read.
struct CausedRefusal {
    CausedRefusal(std::string text, std::string cause = {}, std::string detail = {})
        : text(std::move(text)), cause(std::move(cause)), detail(std::move(detail)) {}
    std::string text;
    std::string cause;
    std::string detail;
};
using CausedResult = std::expected<Json, CausedRefusal>;

// State commands (synchronous).
CommandResult get_state(AppState& state);
CausedResult set_language(AppState& state, const std::string& language);
CommandResult reopen_login(const shell::AppHandle& app, AppState& state);
CommandResult cancel_login(AppState& state);
CausedResult logout(AppState& state);
CausedResult save_iso(AppState& state, const std::string& path);
CommandResult open_web(const shell::AppHandle& app, const std::string& path);

// Emulator settings (synchronous).
CausedResult dolphin_settings(AppState& state);
CausedResult set_dolphin_settings(AppState& state, const DolphinSettings& settings);

// Disc image (asynchronous: called on a runtime task).
CommandResult pick_iso(const shell::AppHandle& app);
CausedResult check_iso(const std::string& path);

// Practice run and configuration windows (synchronous).
CausedResult launch(const shell::AppHandle& app, AppState& state, LaunchMode mode);

// Installation (asynchronous).
CausedResult install(AppState& state, const shell::Channel& on_event);
CausedResult check_update(AppState& state);

// Online access and self-update (asynchronous).
CausedResult login(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event);
CommandResult check_launcher_update(const shell::AppHandle& app, AppState& state);
CausedResult install_launcher_update(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event);
CommandResult player_stats(AppState& state);
CommandResult duo_state(AppState& state);
CommandResult duo_invite(AppState& state);
CommandResult duo_leave(AppState& state);

}  // namespace launcher
