#pragma once
// The launcher's panic report: every fatal error of any thread becomes one ERROR line of the
// launcher log before the previously installed hook runs (which reports to stderr and lets the
// process end as usual).

#include <string>

#include "common/fatal.h"

namespace launcher {

// "panicked at <file>:<line>:<column>", then ":\n" and the message when the error carries one.
[[nodiscard]] std::string panic_report_text(const common::PanicReport& report);

// Writes the report as one ERROR line through log_line. Never fails and never waits for anything
// but the log's lock; writes nothing when the log is absent, full or poisoned, or when this
// thread is itself in the middle of writing a line.
void log_panic(const common::PanicReport& report);

// Writes a designed stop of the start-up (`line`, the stop's own words) as one ERROR line: a stop
// is no fault of the launcher, and its line says what stopped it, with no place in the source.
// Writes nothing when the log is absent.
void log_stop(const std::string& line);

// Puts `panic_hook` (log_panic, then the hook that was in force) in place. The setup hook calls
// it once, only when the log opened; later calls do nothing. Thread-safe.
void install_panic_hook();

}  // namespace launcher
