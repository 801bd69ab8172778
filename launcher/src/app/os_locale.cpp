/*
 * Derives a UI language name from locale variables. preferred_ui_language tries each variable in a
 * fixed order and passes its value to language_name, which trims and checks it. os_locale binds
 * the lookup to the process environment.
 */
#include "launcher/src/app/os_locale.h"

#include <cstdlib>
#include <string_view>

#include "common/text.h"

namespace launcher {
namespace {

std::optional<std::string> language_name(std::string_view value) {
    // Drops any codeset or modifier, so "sr_RS.UTF-8@latin" becomes "sr_RS", while ".UTF-8"
    // becomes empty and is rejected.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX" || !common::is_valid_utf8(value)) return std::nullopt;
    std::string name(value);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

}  // namespace

std::optional<std::string> preferred_ui_language(const std::function<const char*(const char*)>& lookup) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = lookup(variable);
        if (!raw) continue;
        std::string_view value(raw);
        // Only LANGUAGE's first item is tried: ":ja" gives an empty item, so the later variables
        // decide.
        if (std::string_view(variable) == "LANGUAGE") value = value.substr(0, value.find(':'));
        if (auto name = language_name(value)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> os_locale() {
    return preferred_ui_language([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace launcher
