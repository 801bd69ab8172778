#pragma once
// The user's preferred UI language as a language name ("en-US", "ja-JP"), the value of osLocale.
// On Linux it comes from the environment: the first usable of LANGUAGE (its first item), LC_ALL,
// LC_MESSAGES and LANG. "C" and "POSIX" are skipped, ".codeset" and "@modifier" stripped, and "_"
// becomes "-" ("ja_JP.UTF-8" gives "ja-JP"). Thread-safe as long as nobody calls setenv.

#include <functional>
#include <optional>
#include <string>

namespace launcher {

// Looks the variables up through `lookup` (null for an unset variable).
[[nodiscard]] std::optional<std::string> preferred_ui_language(const std::function<const char*(const char*)>& lookup);
// The same from the process environment.
[[nodiscard]] std::optional<std::string> os_locale();

}  // namespace launcher
