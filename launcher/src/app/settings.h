#pragma once
// launcher.json, the launcher's settings file in the data folder. All keys optional.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace launcher {

struct AppState;
struct Bundle;

struct Settings {
    std::optional<std::string> iso_path;           // "isoPath"
    std::optional<std::string> installed_version;  // "installedVersion"
    std::optional<std::string> language;           // "language"
    std::optional<std::string> channel;            // "channel"
    std::optional<std::string> pelko_version;      // "pelkoVersion"
    bool operator==(const Settings&) const = default;
};

// Reads launcher.json in `app_dir`. A missing file, and a file that does not hold settings (bad
// JSON, not a regular file, too large), give all-absent settings, silently. A file the system
// cannot read (an I/O error, no access, no descriptor or memory to read it with) is the failure
// (the system's error): it may hold the player's disc image and language, and a launcher that
// went on as on a first run would write over it at its first change.
[[nodiscard]] common::Result<Settings> load_settings(const std::filesystem::path& app_dir);
// launcher.json in `app_dir`.
[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& app_dir);
[[nodiscard]] Settings settings_snapshot(AppState& state);
// Applies `change` under the settings lock and writes launcher.json while holding it. On a
// failed write the change stays in memory; the failure is the write's error (with the system's
// code, so that an install can name its cause).
[[nodiscard]] common::Result<void> update_settings(AppState& state, const std::function<void(Settings&)>& change);
[[nodiscard]] common::Result<void> save_language(AppState& state, const std::string& language);
[[nodiscard]] common::Result<void> record_bundle_install(AppState& state, bool dolphin, const Bundle& bundle,
                                                         bool pelko);
// Pretty JSON, two-space indent, all five keys (null when absent), no final newline.
[[nodiscard]] std::string serialize_settings(const Settings& settings);
[[nodiscard]] common::Result<void> save_settings(const Settings& settings, const std::filesystem::path& path);

}  // namespace launcher
