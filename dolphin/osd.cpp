/*
 * Keeps one process-wide function pointer for on-screen messages and hands texts to it.
 * set_osd_callback stores a function only while the slot is still empty. add_osd_message copies
 * the text, returns silently when no function is stored, and logs an ERROR instead of showing a
 * text that contains a NUL. Otherwise it calls the function on the caller's thread with the colour
 * and duration as numbers.
 */
#include "dolphin/osd.h"

#include <atomic>

#include <fmt/format.h>

#include "dolphin/log.h"

namespace dolphin_integrations {
namespace {

// OSD_CALLBACK: empty until the first device is created, then fixed for the life of the process.
std::atomic<OsdAddMsgFn> g_osd_callback{nullptr};

}  // namespace

void set_osd_callback(OsdAddMsgFn fn) noexcept {
    OsdAddMsgFn expected = nullptr;
    // The exchange succeeds only while the slot holds nullptr; a later call finds expected
    // overwritten with the stored function and leaves that function in place.
    g_osd_callback.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
}

void add_osd_message(OsdColor color, OsdDuration duration, std::string_view text) {
    // The copy supplies the NUL-terminated buffer that c_str hands over, and it lives until the
    // call returns.
    std::string copy(text);
    const OsdAddMsgFn callback = g_osd_callback.load(std::memory_order_acquire);
    if (!callback) return;
    // The callback check comes first, so with no function stored even a NUL text is dropped
    // without logging. The position is where the C string would stop short: 3 for "abc\0def".
    if (const auto nul = copy.find('\0'); nul != std::string::npos) {
        logging::error(logging::DOLPHIN_INTEGRATIONS, "Unable to allocate OSD String, not rendering",
                       logging::field("error", NulError{nul}));
        return;
    }
    callback(copy.c_str(), color.argb(), duration.milliseconds());
}

std::string debug_string(const NulError& error) { return fmt::format("NulError {{ position: {} }}", error.position); }

}  // namespace dolphin_integrations
