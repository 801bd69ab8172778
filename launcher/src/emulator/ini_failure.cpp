#include "launcher/src/emulator/ini_failure.h"

#include <fmt/format.h>

#include "launcher/src/app/log.h"

namespace launcher {

installer::Failure ini_file_failure(std::string_view context, const IniFileError& failed) {
    if (failed.step == IniFileError::Step::Write) return installer::own_side_failure(failed.error);
    const std::string named = fmt::format("{}: {}", failed.path.string(), failed.text());
    log_line(LogLevel::Error, fmt::format("{}: {}", context, named));
    return installer::read_failure(failed.error).with_detail(named);
}

}  // namespace launcher
