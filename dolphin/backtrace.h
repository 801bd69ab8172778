#pragma once
// Stack traces for fatal-error reports, taken with the platform's unwinder. The library must not
// change the host's environment to get them (another thread of the host may be reading it).

namespace dolphin_logger {

// Writes "stack backtrace:" and one line per frame of the calling thread to stderr.
void write_backtrace() noexcept;

// Chains a report of the stack trace after the fatal-error report in force. Idempotent callers
// only: `init` calls it once per process.
void install_backtrace_report();

}  // namespace dolphin_logger
