/*
 * Decodes the launch command's mode argument from JSON, producing the exact decoding-error texts
 * the tests pin down, and runs the chosen launch. launch wraps run_launch, turning a failure into
 * a refusal and success into JSON null. run_launch sends Play to the practice start and the other
 * modes to a configuration window, logging any failure. The file also reports whether a program
 * file exists and emits the two page events.
 */
#include "launcher/src/practice/launch.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/emulator/config_window.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/practice/practice.h"

namespace launcher {

namespace {

// The table mode_named searches, with names matched byte for byte, so "Play" or "" is an unknown
// variant.
constexpr std::array<std::pair<std::string_view, LaunchMode>, 3> MODES{{
    {"play", LaunchMode::Play},
    {"controllers", LaunchMode::Controllers},
    {"graphics", LaunchMode::Graphics},
}};

// How a decoding error names the value it did not expect.
std::string describe(const nlohmann::ordered_json& value) {
    // The default branch covers the remaining JSON value types, such as discarded or binary
    // values.
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // Both integer kinds are rendered by dump, so 1 gives "integer `1`".
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump keeps the quotes, so the text x is described as string "x".
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::expected<LaunchMode, std::string> mode_named(std::string_view name) {
    for (const auto& [text, mode] : MODES) {
        if (text == name) return mode;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `play`, `controllers`, `graphics`", name));
}

}  // namespace

std::expected<LaunchMode, std::string> parse_launch_mode(const nlohmann::ordered_json& value) {
    if (value.is_string()) return mode_named(value.get_ref<const std::string&>());
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected string or map", describe(value)));
    // For example, {} gives "invalid length 0" and a two-key map gives "invalid length 2".
    if (value.size() != 1)
        return std::unexpected(fmt::format("invalid length {}, expected map with a single key", value.size()));
    auto entry = value.begin();
    // The key is checked before its value, so {"Play": 1} reports an unknown variant, not a type
    // error.
    auto mode = mode_named(entry.key());
    if (!mode) return mode;
    if (!entry.value().is_null())
        return std::unexpected(fmt::format("invalid type: {}, expected unit variant", describe(entry.value())));
    return mode;
}

std::string_view debug_name(LaunchMode mode) {
    switch (mode) {
    case LaunchMode::Play: return "Play";
    case LaunchMode::Controllers: return "Controllers";
    case LaunchMode::Graphics: return "Graphics";
    }
    // Reached only for a value outside the enum.
    return "Play";
}

installer::Caused<> run_launch(const shell::AppHandle& app, AppState& state, LaunchMode mode) {
    installer::Caused<> outcome =
        mode == LaunchMode::Play ? start_practice(app, state) : start_dolphin_window(app, state, mode);
    // Logs the failure's logged() text with a "launch: " prefix and still returns the failure to
    // the caller.
    if (!outcome) log_line(LogLevel::Error, fmt::format("launch: {}", outcome.error().logged()));
    return outcome;
}

CausedResult launch(const shell::AppHandle& app, AppState& state, LaunchMode mode) {
    auto outcome = run_launch(app, state, mode);
    if (!outcome) return std::unexpected(caused_refusal(outcome.error()));
    // A started launch answers JSON null.
    return Json(nullptr);
}

installer::Caused<bool> program_installed(const std::filesystem::path& program) {
    auto kind = file_kind(program);
    // Any kind other than Absent counts as installed.
    if (kind) return *kind != FileKind::Absent;
    // A failed look keeps its cause, and the path is put ahead of the text so the message names
    // the file.
    const installer::Failure failed = installer::read_failure(kind.error());
    return std::unexpected(installer::Failure(fmt::format("{}: {}", program.string(), failed.text()), failed.cause()));
}

void emit_dolphin_running(const shell::AppHandle& app, bool running) { app.emit("dolphin-running", Json(running)); }

void emit_text_event(const shell::AppHandle& app, std::string_view event, std::string_view text) {
    app.emit(event, Json(std::string(text)));
}

}  // namespace launcher
