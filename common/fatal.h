#pragma once
// Fatal errors: the one way a broken invariant (a poisoned lock, a failed thread start, a text
// that cannot cross the library boundary) ends work.
//
// `fatal()` builds a `PanicReport`, runs the installed panic hook on the calling thread, then ends
// the work as the fatal mode says: aborts the process (`FatalMode::Abort`, the default), throws
// `Panic` (the library: `FatalMode::Unwind`), so that a thread of the library ends alone and the
// `PoisonMutex` guards it held see the unwinding and poison their locks, or, in the launcher
// (`FatalMode::ExitOnMainThread`), ends the process with `main_thread_fatal_exit_code` when the
// error is on the main thread. Exports catch everything at the boundary and abort, so a `Panic`
// never crosses into the host.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace common {

struct PanicReport {
    std::source_location location;
    // The message, when the fatal error carries a text; absent for a payload that is not one.
    std::optional<std::string> message;
};

// Thrown by fatal() in FatalMode::Unwind. Deliberately not derived from std::exception so that
// ordinary catch (const std::exception&) blocks do not swallow it.
struct Panic {
    PanicReport report;
};

enum class FatalMode {
    Abort,
    Unwind,
    // On the process's main thread the process ends as a program whose main function fails does:
    // exit status 101, no core file, no exit handlers (other threads may still be working). On
    // any other thread: abort.
    ExitOnMainThread,
};

inline constexpr int main_thread_fatal_exit_code = 101;

void set_fatal_mode(FatalMode mode);

using PanicHook = std::function<void(const PanicReport&)>;

// Installs `hook` and returns the hook that was in force (the default report to stderr when
// none was installed), so the new hook can chain to it. Thread-safe.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The default report: "thread '<name>' panicked at file:line:col:\n<message>" on stderr.
void default_panic_report(const PanicReport& report);

[[noreturn]] void fatal(std::string_view message,
                        std::source_location location = std::source_location::current());

// A fatal error without a text payload (the report ends after the column).
[[noreturn]] void fatal_without_message(std::source_location location = std::source_location::current());

// Runs the hook and then ends the process or the thread as the mode says. Used by fatal() and
// by code that catches a foreign failure and must turn it into a fatal error.
[[noreturn]] void raise_panic(PanicReport report);

}  // namespace common
