#pragma once
// Starting a thread that nothing joins. The system may refuse a thread (the user's process limit,
// no memory for its stack): that is a failure of whatever wanted the thread, reported with the
// system's text and code, never a reason to end the process.
//
// Threads: any.

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace common {

// The refusal of a new thread: "cannot start a thread: <the system's text>", with its code.
[[nodiscard]] inline Error thread_refused(const std::system_error& refused) {
    const int code = refused.code().value();
    return Error(fmt::format("cannot start a thread: {}", os_error_text(code)), code);
}

// Starts `body` (a callable that may be move-only) on a new unnamed thread with the default stack
// size and detaches it; the thread must own, or share, everything it uses. When the system
// refuses the thread, `body` is destroyed without running (with everything it owns) and the
// refusal is the error.
template <class F>
[[nodiscard]] Result<void> start_detached_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& refused) {
        return std::unexpected(thread_refused(refused));
    }
    return {};
}

}  // namespace common
