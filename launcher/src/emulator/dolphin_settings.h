#pragma once
// The emulator settings that the launcher's page edits, kept in the emulator's own ini files
// (Dolphin.ini and GFX.ini in <dolphin>/User/Config). Nothing is cached: every call re-reads the
// files, so the emulator's own changes are seen at the next read.
//
// All functions block on file I/O and may run on any thread. Writes go through edit_ini_file
// (dolphin_ini.h), one key at a time, under the process-wide ini lock.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "launcher/src/emulator/dolphin_ini.h"

namespace launcher {

// One emulator setting: its file, section and key, and the value a missing boolean key reads as.
struct IniKey {
    std::string_view file;
    std::string_view section;
    std::string_view key;
    bool default_flag = false;  // read only by read_ini_bool
};

struct DolphinIniKeys {
    std::array<IniKey, 4> rumble;  // ports 1 to 4, in this order
    IniKey fullscreen;
    IniKey pelko_level;
    IniKey pelko_character;
    IniKey practice_level;
    IniKey borderless;
    IniKey side_panel;
};

inline constexpr DolphinIniKeys DOLPHIN_INI_KEYS{
    .rumble = {{
        {"Dolphin.ini", "Core", "AdapterRumble0", true},
        {"Dolphin.ini", "Core", "AdapterRumble1", true},
        {"Dolphin.ini", "Core", "AdapterRumble2", true},
        {"Dolphin.ini", "Core", "AdapterRumble3", true},
    }},
    .fullscreen = {"Dolphin.ini", "Display", "Fullscreen", false},
    .pelko_level = {"Dolphin.ini", "Glisso", "TandroHqPelkoLevel", false},
    .pelko_character = {"Dolphin.ini", "Glisso", "TandroHqPelkoCharacter", false},
    .practice_level = {"Dolphin.ini", "Glisso", "KorvelPracticePelkoLevel", false},
    .borderless = {"GFX.ini", "Settings", "BorderlessFullscreen", false},
    .side_panel = {"Dolphin.ini", "Glisso", "TandroHqSidePanel", true},
};

// The settings as the page sees them; JSON keys in this order.
struct DolphinSettings {
    bool fullscreen = false;          // "fullscreen"
    bool borderless = false;          // "borderless"
    bool rumble = true;               // "rumble": all four ports
    bool side_panel = true;           // "sidePanel"
    std::uint8_t pelko_level = 1;     // "pelkoLevel": 1 to 7
    std::string pelko_character{};    // "pelkoCharacter": A-Z, 1 to 16 letters, or "" (random)
    std::uint8_t practice_level = 4;  // "practiceLevel": 1 to 9
    bool operator==(const DolphinSettings&) const = default;
};

// Reads the seven settings from the emulator folder `dolphin_dir`, each key from a fresh read of
// its file; missing files and keys give the defaults. The first read failure is the result.
[[nodiscard]] IniResult<DolphinSettings> read_dolphin_settings(const std::filesystem::path& dolphin_dir);

// A boolean key: "true" in any ASCII case reads true, any other value false, a missing key the
// row's default_flag.
[[nodiscard]] IniResult<bool> read_ini_bool(const std::filesystem::path& dolphin_dir, const IniKey& row);

// Trims Unicode white space, upper-cases a-z; the result when it is 1 to 16 bytes of A-Z, else "".
[[nodiscard]] std::string normalize_character(std::string_view text);

// Writes the ten keys (Fullscreen, BorderlessFullscreen, TandroHqSidePanel, TandroHqPelkoLevel,
// TandroHqPelkoCharacter, KorvelPracticePelkoLevel, AdapterRumble0-3) in this order, each only
// when its file changes; levels are clamped (pelko 1-7, practice 1-9). Every file is read before
// any is written: a failed read writes nothing; a failed write ends it, earlier files stay written.
[[nodiscard]] IniResult<void> write_dolphin_settings(const std::filesystem::path& dolphin_dir,
                                                          const DolphinSettings& settings);

// After a first installation: AdapterRumble0-3 := "False" and Fullscreen := "True", each only when
// the key is missing from its section, in one write of Dolphin.ini: a failed read or write leaves
// the file as it was.
[[nodiscard]] IniResult<void> write_first_install_defaults(const std::filesystem::path& dolphin_dir);

// The answer of the dolphin_settings command: the seven keys in order.
[[nodiscard]] nlohmann::ordered_json dolphin_settings_json(const DolphinSettings& settings);

// The argument of set_dolphin_settings: fullscreen, borderless, rumble, sidePanel (booleans) and
// pelkoLevel (0-255) required; pelkoCharacter (a string, not null) defaults to "", practiceLevel
// (0-255) to 4; other keys ignored. The failure is the decoding error's text, which the dispatcher
// turns into the shell's rejection for the argument.
[[nodiscard]] std::expected<DolphinSettings, std::string> parse_dolphin_settings(const nlohmann::ordered_json& value);

}  // namespace launcher
