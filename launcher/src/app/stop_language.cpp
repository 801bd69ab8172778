#include "launcher/src/app/stop_language.h"

#include <fstream>
#include <optional>
#include <string>

#include "common/strict_json.h"
#include "launcher/shell/known_folders.h"

namespace launcher {

namespace {

// The settings file's bytes, when it is a file of settings' size. Read into the heap: the stop for
// a short stack limit reads it on a main thread that has little stack to give.
std::optional<std::string> settings_bytes(const std::filesystem::path& path) {
    constexpr std::streamsize most = 1 << 20;
    // Anything else (a pipe, a device) could keep the read waiting.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(most) + 1, '\0');
    file.read(bytes.data(), most + 1);
    if (file.bad() || file.gcount() > most) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

}  // namespace

StopLanguage stop_language_of(const std::filesystem::path& app_dir) {
    const auto bytes = settings_bytes(app_dir / "launcher.json");
    if (!bytes) return StopLanguage::English;
    const auto value = common::json::parse_record(*bytes);
    if (!value || !value->is_object()) return StopLanguage::English;
    const auto record = common::json::RecordReader::of(*value);
    if (!record) return StopLanguage::English;
    const auto language = record->optional_string({"language"});
    return language && *language == std::optional<std::string>("ja") ? StopLanguage::Japanese : StopLanguage::English;
}

StopLanguage stop_language() {
    static const StopLanguage kept = [] {
        const auto local = shell::local_data_dir();
        return local ? stop_language_of(*local / "tandro-hq") : StopLanguage::English;
    }();
    return kept;
}

}  // namespace launcher
