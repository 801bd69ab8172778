#pragma once
// Fatal errors: the one way a broken invariant (a poisoned lock, a failed thread start, a text
// that cannot cross the library boundary) ends work.
//
// `fatal()` builds a `PanicReport`, runs the installed panic hook on the calling thread, then
// either aborts the process (the launcher: `FatalMode::Abort`, the default) or throws `Panic`
// (the library: `FatalMode::Unwind`), so that a thread of the library ends alone and the
// `PoisonMutex` guards it held see the unwinding and poison their locks. Exports catch
// everything at the boundary and abort, so a `Panic` never crosses into the host.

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

enum class FatalMode { Abort, Unwind };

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
