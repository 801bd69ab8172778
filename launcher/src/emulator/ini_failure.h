#pragma once
// How a failed read or write of the emulator's ini files reaches the page and the log.

#include <string_view>

#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/install/failure_cause.h"

namespace launcher {

// The failure of a command on the emulator's ini files. A file that could not be read is a read
// fault (or the resource that ran short; what the file itself says names no cause), and since
// the system's text names no file, the file is named twice: in an ERROR line
// "<context>: <file>: <text>", and as "<file>: <text>" in the small print beside the failure.
// A write keeps the causes of the launcher's own side (a full disk, no access, a disk fault).
[[nodiscard]] installer::Failure ini_file_failure(std::string_view context, const IniFileError& failed);

}  // namespace launcher
