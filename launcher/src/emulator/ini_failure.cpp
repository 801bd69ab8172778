/*
 * Turns a failed read or write of an emulator ini file into the installer's file failure for the
 * same step.
 */
#include "launcher/src/emulator/ini_failure.h"

namespace launcher {

installer::Failure ini_file_failure(std::string_view context, const IniFileError& failed) {
    const auto step = failed.step == IniFileError::Step::Read ? installer::FileStep::Read : installer::FileStep::Write;
    return installer::own_file_failure(context, step, failed.path, failed.error);
}

}  // namespace launcher
