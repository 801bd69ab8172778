#pragma once
// The launch command: a practice run against Pelko ("play") or one of the emulator's
// configuration windows ("controllers", "graphics"), and the launcher's two event emitters.
//
// Threads: run_launch runs on the thread that delivers the command and returns once the run or
// window is started (the threads that watch it are detached). The emitters may be called from
// any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/shell/shell.h"
#include "launcher/src/install/failure_cause.h"

namespace launcher {

struct AppState;

enum class LaunchMode { Play, Controllers, Graphics };

// From the JSON text "play", "controllers" or "graphics" (exact), or an object with exactly one
// such key whose value is null. Anything else is a decoding error whose text the dispatcher
// appends to its rejection.
[[nodiscard]] std::expected<LaunchMode, std::string> parse_launch_mode(const nlohmann::ordered_json& value);
// The debug name used in log lines: "Play", "Controllers", "Graphics".
[[nodiscard]] std::string_view debug_name(LaunchMode mode);

// Play starts a practice run, the other modes a configuration window. A failure (a refusal code
// or an error's display text, with its cause beside it) is also written to launcher.log as
// "launch: <text>".
[[nodiscard]] installer::Caused<> run_launch(const shell::AppHandle& app, AppState& state, LaunchMode mode);

// Whether `program` is installed. A look the system refused is a failure by its cause, the file
// named, worded as the read it is: "not installed" would send the player to install again over a
// build that is there.
[[nodiscard]] installer::Caused<bool> program_installed(const std::filesystem::path& program);

// dolphin-running with JSON true or false, to every listener.
void emit_dolphin_running(const shell::AppHandle& app, bool running);
// `event` with `text` as a JSON string, to every listener.
void emit_text_event(const shell::AppHandle& app, std::string_view event, std::string_view text);

}  // namespace launcher
