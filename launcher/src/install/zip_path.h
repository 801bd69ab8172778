#pragma once
// How the name of an archive entry becomes a path inside the destination folder. The rule is
// lexical, so it judges a name the same way on every platform and never looks at the disk:
// '/' and '\\' both separate components; a name with a NUL byte, a drive ("C:"), or a leading
// separator (absolute, UNC, verbatim) is refused; "." is dropped, ".." removes the last
// component and is refused when nothing is left to remove. Pure functions.

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher::installer {

// The relative path that stays inside the destination, or nothing for an unsafe name. A name
// such as "a/../b" gives "b"; "a/.." gives the empty path (the destination itself).
[[nodiscard]] std::optional<std::filesystem::path> enclosed_path(std::string_view name);

// The entry is a folder: its name ends with a separator.
[[nodiscard]] bool names_folder(std::string_view name);

}  // namespace launcher::installer
