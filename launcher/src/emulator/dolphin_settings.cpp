/*
 * Reads and writes the emulator settings the launcher's page edits, which are kept in Dolphin's
 * ini files, and converts them to and from the page's JSON. Reading goes one key at a time through
 * read_key, which re-reads that key's file and looks up its section and key. read_level and
 * read_ini_bool then turn the raw text into a level or a flag, falling back when the key is
 * missing or invalid. Writing gathers every key of a file into one IniEdit, whose change chains
 * ini_set calls, and hands the list to edit_ini_files. parse_dolphin_settings decodes the page's
 * argument and leaves normalising and clamping to the write.
 */
#include "launcher/src/emulator/dolphin_settings.h"

#include <algorithm>
#include <charconv>

#include "common/strict_json.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/app/white_space.h"

namespace launcher {
namespace {

// Writes the capitalised spelling; read_ini_bool accepts "true" in any case, so these values read
// back unchanged.
const char* bool_text(bool value) { return value ? "True" : "False"; }

// An unsigned decimal 0-255 with at most one leading "+"; anything else is none.
std::optional<std::uint8_t> parse_level(std::string_view text) {
    // Only one plus sign is removed, so "++5" leaves "+5", which then fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Any non-digit, such as '-', a space or '.', makes the text none. Leading zeros pass, so
    // "005" is 5.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value out of range for unsigned sets ec, and anything from 256 up is refused here, so
    // "256" is none rather than wrapping.
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Unlike read_level, which falls back, a write moves the value to the nearest bound: 0 becomes 1,
// and 200 with max 7 becomes 7.
std::uint8_t clamp_level(std::uint8_t value, std::uint8_t max) {
    if (value == 0) return 1;
    return value > max ? max : value;
}

// A failed file read returns early through TRY. A key that is absent from its section gives an
// empty optional.
IniResult<std::optional<std::string>> read_key(const std::filesystem::path& dolphin_dir, const IniKey& row) {
    const std::string text = TRY(read_ini_file_of(dolphin_config_path(dolphin_dir, row.file)));
    return ini_get(text, row.section, row.key);
}

// Any level outside 1..max gives the fallback, not the nearest bound: "8" with max 7 reads as the
// fallback 1, and so does "0".
IniResult<std::uint8_t> read_level(const std::filesystem::path& dolphin_dir, const IniKey& row,
                                        std::uint8_t max, std::uint8_t fallback) {
    const auto value = TRY(read_key(dolphin_dir, row));
    if (!value) return fallback;
    const auto level = parse_level(*value);
    return level && *level >= 1 && *level <= max ? *level : fallback;
}

}  // namespace

// default_flag applies only when the key is absent; a present value such as "", "1" or "yes" reads
// false.
IniResult<bool> read_ini_bool(const std::filesystem::path& dolphin_dir, const IniKey& row) {
    const auto value = TRY(read_key(dolphin_dir, row));
    if (!value) return row.default_flag;
    return ascii_iequal(*value, "true");
}

// Length is checked in bytes after trimming, so 17 letters give "". Any non-ASCII byte fails the
// A-Z test.
std::string normalize_character(std::string_view text) {
    std::string out(trim_white_space(text));
    if (out.empty() || out.size() > 16) return {};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return {};
    }
    return out;
}

IniResult<DolphinSettings> read_dolphin_settings(const std::filesystem::path& dolphin_dir) {
    const auto& keys = DOLPHIN_INI_KEYS;
    DolphinSettings s;
    // Rumble starts true and is ANDed over the four ports, so it is true only when every port
    // reads true. An absent port counts as its default_flag, which is true. Every port is still
    // read, so a read failure on any port fails the whole call.
    s.rumble = true;
    for (const IniKey& row : keys.rumble) {
        const bool on = TRY(read_ini_bool(dolphin_dir, row));
        s.rumble = s.rumble && on;
    }
    // Pelko falls back to 1 within 1-7, and practice falls back to 4 within 1-9.
    s.pelko_level = TRY(read_level(dolphin_dir, keys.pelko_level, 7, 1));
    const auto character = TRY(read_key(dolphin_dir, keys.pelko_character));
    // An absent key and an invalid name both give "", which means random.
    s.pelko_character = character ? normalize_character(*character) : std::string();
    s.practice_level = TRY(read_level(dolphin_dir, keys.practice_level, 9, 4));
    s.fullscreen = TRY(read_ini_bool(dolphin_dir, keys.fullscreen));
    s.borderless = TRY(read_ini_bool(dolphin_dir, keys.borderless));
    s.side_panel = TRY(read_ini_bool(dolphin_dir, keys.side_panel));
    return s;
}

IniResult<void> write_dolphin_settings(const std::filesystem::path& dolphin_dir, const DolphinSettings& settings) {
    const auto& keys = DOLPHIN_INI_KEYS;
    // One flag is written to all four ports.
    const std::string rumble = bool_text(settings.rumble);
    // The change lambdas built below capture row and value by reference into this local array.
    // They must therefore run before the function returns, which edit_ini_files does at the return
    // below.
    const std::pair<const IniKey&, std::string> writes[] = {
        {keys.fullscreen, bool_text(settings.fullscreen)},
        {keys.borderless, bool_text(settings.borderless)},
        {keys.side_panel, bool_text(settings.side_panel)},
        {keys.pelko_level, std::to_string(clamp_level(settings.pelko_level, 7))},
        {keys.pelko_character, normalize_character(settings.pelko_character)},
        {keys.practice_level, std::to_string(clamp_level(settings.practice_level, 9))},
        {keys.rumble[0], rumble},
        {keys.rumble[1], rumble},
        {keys.rumble[2], rumble},
        {keys.rumble[3], rumble},
    };
    // One read and at most one write per file, in the order of each file's first key; the keys of
    // a file are set in the order above.
    std::vector<IniEdit> edits;
    for (const auto& [row, value] : writes) {
        const std::filesystem::path path = dolphin_config_path(dolphin_dir, row.file);
        // Files are matched by their full path, so Dolphin.ini gets one edit for all nine of its
        // keys, and GFX.ini gets one for borderless.
        auto edit = std::find_if(edits.begin(), edits.end(), [&](const IniEdit& e) { return e.path == path; });
        // A new file's edit starts as the identity, so that the first wrap has an earlier change
        // to call.
        if (edit == edits.end()) edit = edits.insert(edits.end(), IniEdit{path, [](const std::string& text) { return text; }});
        // Each key wraps the file's previous change and applies ini_set to its output. Keys
        // therefore land in array order: Fullscreen, then the Glisso keys, then the four rumble
        // keys.
        edit->change = [earlier = std::move(edit->change), &row, &value](const std::string& text) {
            return ini_set(earlier(text), row.section, row.key, value);
        };
    }
    return edit_ini_files(edits);
}

IniResult<void> write_first_install_defaults(const std::filesystem::path& dolphin_dir) {
    const auto& keys = DOLPHIN_INI_KEYS;
    const std::pair<const IniKey&, const char*> defaults[] = {
        {keys.rumble[0], "False"}, {keys.rumble[1], "False"}, {keys.rumble[2], "False"},
        {keys.rumble[3], "False"}, {keys.fullscreen, "True"},
    };
    // All five rows live in Dolphin.ini: one read and one write, so a failure leaves the file
    // either as it was or with every default, never with some of them.
    static_assert(DOLPHIN_INI_KEYS.fullscreen.file == DOLPHIN_INI_KEYS.rumble[0].file);
    return edit_ini_file(dolphin_config_path(dolphin_dir, keys.fullscreen.file), [&](const std::string& text) {
        std::string edited = text;
        for (const auto& [row, value] : defaults)
            if (!ini_get(edited, row.section, row.key)) edited = ini_set(edited, row.section, row.key, value);
        return edited;
    });
}

// ordered_json keeps insertion order, so the keys appear in field order. The uint8_t levels are
// written as numbers.
nlohmann::ordered_json dolphin_settings_json(const DolphinSettings& settings) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["fullscreen"] = settings.fullscreen;
    out["borderless"] = settings.borderless;
    out["rumble"] = settings.rumble;
    out["sidePanel"] = settings.side_panel;
    out["pelkoLevel"] = settings.pelko_level;
    out["pelkoCharacter"] = settings.pelko_character;
    out["practiceLevel"] = settings.practice_level;
    return out;
}

std::expected<DolphinSettings, std::string> parse_dolphin_settings(const nlohmann::ordered_json& value) {
    // The lambda lets TRY return a JsonResult; its error is turned into plain text below.
    auto decode = [&]() -> common::json::JsonResult<DolphinSettings> {
        const auto record = TRY(common::json::RecordReader::of(value, "struct DolphinSettings"));
        DolphinSettings s;
        s.fullscreen = TRY(record.boolean({"fullscreen"}));
        s.borderless = TRY(record.boolean({"borderless"}));
        s.rumble = TRY(record.boolean({"rumble"}));
        s.side_panel = TRY(record.boolean({"sidePanel"}));
        // integer<std::uint8_t> bounds the level to 0-255 only; the 1-7 clamp waits for the write.
        s.pelko_level = TRY(record.integer<std::uint8_t>({"pelkoLevel"}));
        // find reports whether the key is present. A present null or non-string value then fails
        // in record.string rather than defaulting.
        s.pelko_character = TRY(record.find({"pelkoCharacter"})) ? TRY(record.string({"pelkoCharacter"})) : "";
        // An absent practiceLevel gives 4. A present one in 0-255 is kept as it is and clamped
        // only when written.
        s.practice_level = TRY(record.find({"practiceLevel"})) ? TRY(record.integer<std::uint8_t>({"practiceLevel"}))
                                                               : std::uint8_t{4};
        return s;
    };
    auto decoded = decode();
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace launcher
