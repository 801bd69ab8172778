#pragma once
// The launch command: a practice run against Pelko ("play") or one of the emulator's
// configuration windows ("controllers", "graphics").

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher {

enum class LaunchMode { Play, Controllers, Graphics };

// From the JSON text "play", "controllers" or "graphics"; anything else is a decoding error
// whose text the dispatcher appends to its rejection.
[[nodiscard]] std::expected<LaunchMode, std::string> parse_launch_mode(const nlohmann::ordered_json& value);
// The debug name used in log lines: "Play", "Controllers", "Graphics".
[[nodiscard]] std::string_view debug_name(LaunchMode mode);

}  // namespace launcher
