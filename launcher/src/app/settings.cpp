#include "launcher/src/app/settings.h"

#include <array>

#include "common/fd.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/write_atomic.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/install/bundle.h"

namespace launcher {
namespace {

using common::json::Value;

constexpr std::string_view kFileName = "launcher.json";

// The five keys in the order of the file.
constexpr std::array<std::string_view, 5> kKeys = {"isoPath", "installedVersion", "language", "channel",
                                                   "pelkoVersion"};

std::optional<std::string>& slot(Settings& settings, std::size_t index) {
    switch (index) {
    case 0: return settings.iso_path;
    case 1: return settings.installed_version;
    case 2: return settings.language;
    case 3: return settings.channel;
    default: return settings.pelko_version;
    }
}

const std::optional<std::string>& slot(const Settings& settings, std::size_t index) {
    return slot(const_cast<Settings&>(settings), index);
}

// Null is absent, a string is present; anything else spoils the whole file.
bool take_text(const Value& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

std::optional<Settings> parse_settings(std::string_view bytes) {
    // A hand-edited file may carry keys of its own holding anything at all (a repeated key, a
    // number no double holds); they are skipped, and only the five keys follow the strict rules.
    auto value = common::json::parse_record(bytes);
    if (!value) return std::nullopt;
    Settings settings;
    if (value->is_object()) {
        const auto record = common::json::RecordReader::of(*value);
        if (!record) return std::nullopt;
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto text = record->optional_string({kKeys[i]});  // a key given twice fails here
            if (!text) return std::nullopt;
            slot(settings, i) = std::move(*text);
        }
        return settings;
    }
    if (value->is_array()) {
        if (value->size() > kKeys.size()) return std::nullopt;
        for (std::size_t i = 0; i < value->size(); ++i)
            if (!take_text((*value)[i], slot(settings, i))) return std::nullopt;
        return settings;
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& app_dir) { return app_dir / kFileName; }

common::Result<Settings> load_settings(const std::filesystem::path& app_dir) {
    // The player's folder may hold anything under the name: a FIFO, a device, a huge file would
    // hold start-up or eat memory. They are refused unread (no system error) and hold no settings.
    const auto path = settings_path(app_dir);
    auto bytes = common::read_small_file(path);
    if (!bytes) {
        const common::Error& error = bytes.error();
        if (error.is_not_found() || error.os_code() == 0) return Settings{};
        return std::unexpected(error);
    }
    return parse_settings(*bytes).value_or(Settings{});
}

Settings settings_snapshot(AppState& state) { return *state.settings.lock(); }

common::Result<void> update_settings(AppState& state, const std::function<void(Settings&)>& change) {
    auto settings = state.settings.lock();
    change(*settings);
    // Saved under the lock, so two changes reach the file in the order they were made.
    return save_settings(*settings, settings_path(state.app_dir));
}

common::Result<void> save_language(AppState& state, const std::string& language) {
    return update_settings(state, [&](Settings& s) { s.language = language; });
}

common::Result<void> record_bundle_install(AppState& state, bool dolphin, const Bundle& bundle, bool pelko) {
    return update_settings(state, [&](Settings& s) {
        if (dolphin) s.installed_version = "bundle:" + bundle.dolphin;
        if (pelko) s.pelko_version = bundle.pelko;
    });
}

std::string serialize_settings(const Settings& settings) {
    Value out = Value::object();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const auto& text = slot(settings, i);
        out[std::string(kKeys[i])] = text ? Value(*text) : Value(nullptr);
    }
    return out.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

common::Result<void> save_settings(const Settings& settings, const std::filesystem::path& path) {
    if (settings.iso_path && !common::is_valid_utf8(*settings.iso_path))
        return std::unexpected(common::Error("path contains invalid UTF-8 characters"));
    return common::write_atomic(path, serialize_settings(settings));
}

}  // namespace launcher
