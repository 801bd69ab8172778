/*
 * Turns an entry name into a relative path that cannot leave the unpack folder, or refuses it; '/'
 * and '\' both separate parts.
 */
#include "launcher/src/install/zip_path.h"

#include <string>
#include <vector>

namespace launcher::installer {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::filesystem::path> enclosed_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && is_separator(name.front())) return std::nullopt;
    // A letter and ':' name a Windows drive, so "C:x" is refused.
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs to the end so the last part is read too; empty parts from "//" or a trailing '/' are
    // dropped.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string_view part = name.substr(start, end - start);
        // "a/../b" gives "b", but "../x" has nothing to remove and is refused.
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    std::filesystem::path out;
    for (std::string_view part : parts) out /= std::string(part);
    // An empty name, or one of only '.' parts, gives an empty path, not nothing.
    return out;
}

bool names_folder(std::string_view name) { return !name.empty() && is_separator(name.back()); }

}  // namespace launcher::installer
