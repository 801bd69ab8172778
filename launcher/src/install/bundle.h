#pragma once
// The practice bundle: the folder `practice` beside the launcher executable, holding
// bundle.json (the version labels), dolphin.zip (the emulator build) and pelko.zip (Pelko).
// Pure reading; nothing here changes a file.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "launcher/src/install/blocking_install.h"

namespace launcher {

// The contents of bundle.json. Labels are compared byte for byte, never trimmed.
struct Bundle {
    std::string dolphin;  // version label of dolphin.zip
    std::string pelko;    // version label of pelko.zip
    bool operator==(const Bundle&) const = default;
};

namespace installer {

// Reads bundle.json in `bundle_dir`: an object with the texts `dolphin` and `pelko`, or an array
// of those two texts. A read failure is the operating system's error; a parse failure carries
// the JSON reader's message.
[[nodiscard]] common::Result<Bundle> read_bundle(const std::filesystem::path& bundle_dir);
[[nodiscard]] common::Result<Bundle> parse_bundle(std::string_view bytes);

// What an install from `bundle` must replace: the emulator when its executable is missing or
// the installed build identity is not "bundle:<dolphin label>"; Pelko when its interpreter is
// missing or the installed Pelko label differs from the bundle's.
[[nodiscard]] InstallParts bundle_needs(const Bundle& bundle, const std::filesystem::path& app_dir,
                                        const std::optional<std::string>& installed_version,
                                        const std::optional<std::string>& pelko_version);

// The log form: Bundle { dolphin: "<label>", pelko: "<label>" }.
[[nodiscard]] std::string bundle_log_text(const Bundle& bundle);

}  // namespace installer
}  // namespace launcher
