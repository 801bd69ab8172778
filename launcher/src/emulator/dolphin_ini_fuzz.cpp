// libFuzzer target: the ini reader and editor on arbitrary text. The input is split at the first
// two NUL bytes into a section name, a key and the rest (the value on its first line, the text
// after it). Checks: a set always yields text ending in LF, and a get of what was just set reads
// the value back (trimmed) whenever the names are ones a caller could use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/app/white_space.h"

namespace {

std::string_view take(std::string_view& rest, char end) {
    const std::size_t at = rest.find(end);
    const std::string_view piece = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return piece;
}

bool usable_name(std::string_view name) {
    return !name.empty() && name.find_first_of("[]=\n\r") == std::string_view::npos &&
           launcher::trim_white_space(name) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view section = take(rest, '\0');
    const std::string_view key = take(rest, '\0');
    const std::string_view value = take(rest, '\n');
    const std::string_view text = rest;

    const auto lines = launcher::ini_lines(text);
    (void)launcher::find_section(lines, section);
    (void)launcher::ini_get(text, section, key);

    const std::string edited = launcher::ini_set(text, section, key, value);
    if (edited.empty() || edited.back() != '\n') std::abort();
    if (usable_name(section) && usable_name(key) && value.find('\r') == std::string_view::npos) {
        const auto read = launcher::ini_get(edited, section, key);
        if (!read || *read != launcher::trim_white_space(value)) std::abort();
    }
    return 0;
}
