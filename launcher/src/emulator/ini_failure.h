#pragma once
// How a failed read or write of the emulator's ini files reaches the page and the log.

#include <string_view>

#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/install/failure_cause.h"

namespace launcher {

// The failure of a command on the emulator's ini files: installer::own_file_failure of the read
// or write that failed (a read fault, or the resource that ran short, or for a write the causes
// of the launcher's own side; the file named in the log line and the small print).
[[nodiscard]] installer::Failure ini_file_failure(std::string_view context, const IniFileError& failed);

}  // namespace launcher
