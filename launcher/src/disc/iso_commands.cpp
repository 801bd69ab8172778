// The page's two disc-image commands. Both run as tasks on the async runtime: check_iso hands the
// reading to the blocking pool, pick_iso waits for the shell's dialog on the main thread.

#include <exception>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/app/log.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/disc/iso_check.h"
#include "launcher/src/app/runtime.h"

namespace launcher {

CausedResult check_iso(const std::string& path) {
    common::Result<IsoCheck> checked = std::unexpected(common::Error("the disc-image check did not run"));
    try {
        checked = run_blocking([path] { return check_iso_file(path); });
    } catch (const std::exception&) {
        return std::unexpected(caused_refusal(installer::thrown_failure(std::current_exception())));
    }
    // A file the system could not read is worded by what the system said, and the player's only
    // trace of it is this line: the page shows the text, the log keeps it.
    if (!checked) {
        log_line(LogLevel::Error, fmt::format("check_iso: {}: {}", path, checked.error().text()));
        return std::unexpected(caused_refusal(installer::read_failure(checked.error())));
    }
    if (checked->read_error)
        log_line(LogLevel::Error, fmt::format("check_iso: {}: header unreadable, not the game: {}", path,
                                              *checked->read_error));
    return iso_check_json(*checked);
}

CommandResult pick_iso(const shell::AppHandle& app) {
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto answer = chosen->get_future();
    app.dialog().pick_file("Choose your Melee disc image",
                           {shell::FileFilter{"Melee (ISO)", {"iso", "gcm", "gcz", "ciso"}}},
                           [chosen](std::optional<std::filesystem::path> file) { chosen->set_value(std::move(file)); });
    chosen.reset();  // a dialog dropped without an answer then counts as cancelled
    std::optional<std::filesystem::path> file;
    try {
        file = answer.get();
    } catch (const std::future_error&) {
        return Json(nullptr);
    }
    if (!file) return Json(nullptr);
    if (!common::is_valid_utf8(file->native()))
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return Json(file->string());
}

}  // namespace launcher
