#pragma once
// The two blocking install bodies: from the practice bundle (the emulator build and/or Pelko)
// and from a downloaded emulator archive. Each unpacks into a sibling folder of the installed
// one and exchanges the folders (folder_swap.h); a failure leaves the installed folders as they
// were (the player's data included), except that a Pelko failure after a successful emulator
// part keeps the new emulator build.
//
// Blocking; the install command runs them on the blocking pool while it holds install_running.

#include <filesystem>

#include "common/error.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/install/fs_steps.h"

namespace launcher::installer {

// What an install must replace.
struct InstallParts {
    bool dolphin = false;
    bool pelko = false;
    bool operator==(const InstallParts&) const = default;
};

// Installs from the bundle folder's dolphin.zip (when `parts.dolphin`), then from its pelko.zip
// (when `parts.pelko`). Nothing to do: success without touching anything. An archive that cannot
// be read or is refused is a damaged bundle; a system error in the data folder is its own cause
// (failure_cause.h). Modes the data folder cannot keep are logged once and gone without.
[[nodiscard]] Caused<> install_from_bundle(const std::filesystem::path& bundle_dir,
                                                       const std::filesystem::path& app_dir, InstallParts parts,
                                                       FsSteps& steps = real_fs_steps());

// Installs the emulator from app_dir/dolphin.zip.part and deletes that file after a success. An
// archive that cannot be read or is refused is a damaged download; otherwise as above.
[[nodiscard]] Caused<> install_from_download(const std::filesystem::path& app_dir,
                                                         FsSteps& steps = real_fs_steps());

}  // namespace launcher::installer
