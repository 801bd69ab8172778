#pragma once
// Helpers of the state commands that tests and other commands share. The command bodies
// themselves are declared in command_bodies.h.

#include <filesystem>
#include <optional>

#include "launcher/src/app/profile.h"

namespace launcher {

// The signed-in user from the user file under `app_dir`: none when the file cannot be read or
// decoded, or when its uid is empty. Blocking (file I/O).
[[nodiscard]] std::optional<Profile> signed_in_profile(const std::filesystem::path& app_dir);

// What `get_state` says is installed under `app_dir`: `installed` (the page's setup is done) and
// `practice` (Pelko is there to practise against). Blocking (file metadata).
struct InstalledParts {
    bool installed = false;
    bool practice = false;
};
[[nodiscard]] InstalledParts installed_parts(const std::filesystem::path& app_dir, bool online, bool has_bundle);

}  // namespace launcher
