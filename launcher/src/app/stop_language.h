#pragma once
// The language of the start-up's stops (their window and their words): the page's own choice, so
// that a player who chose Japanese reads a stop wholly in Japanese and one who did not wholly in
// English, whatever the environment's locale. launcher.json's "language" of "ja" is Japanese;
// anything else, or a file that cannot be read, English, as the page's first state gives it.
// Read once, before anything else runs: only read, never repaired or written (setup reads the
// settings properly later).
//
// Threads: `stop_language` first on the main thread before any other thread exists; then any.

#include <filesystem>
#include <string_view>

namespace launcher {

enum class StopLanguage { English, Japanese };

// The language of launcher.json in the data folder `app_dir`.
[[nodiscard]] StopLanguage stop_language_of(const std::filesystem::path& app_dir);

// That of the launcher's own data folder, read at the first call and kept.
[[nodiscard]] StopLanguage stop_language();

// `english` or `japanese`, as `language` says.
[[nodiscard]] constexpr std::string_view in(StopLanguage language, std::string_view english,
                                            std::string_view japanese) {
    return language == StopLanguage::Japanese ? japanese : english;
}

}  // namespace launcher
