// The page's two disc-image commands. Both run as tasks on the async runtime: check_iso hands the
// reading to the blocking pool, pick_iso waits for the shell's dialog on the main thread.

#include <exception>
#include <future>
#include <memory>

#include "common/text.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/disc/iso_check.h"
#include "launcher/src/app/runtime.h"

namespace launcher {

CommandResult check_iso(const std::string& path) {
    common::Result<IsoCheck> checked = std::unexpected(common::Error("the disc-image check did not run"));
    try {
        checked = run_blocking([path] { return check_iso_file(path); });
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    if (!checked) return std::unexpected(checked.error().text());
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
