/*
 * Writes the calling thread's stack to stderr through the platform unwinder, and installs that as
 * a panic hook that runs after the previously installed hook, so the earlier report comes before
 * the trace.
 */
#include "dolphin/backtrace.h"

#include <execinfo.h>
#include <unistd.h>

#include <utility>

#include "common/fatal.h"

namespace dolphin_logger {

void write_backtrace() noexcept {
    static constexpr char heading[] = "stack backtrace:\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, heading, sizeof heading - 1);
    // Stacks deeper than 128 frames are truncated.
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    // Writes straight to the descriptor: no allocation while the thread is failing.
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void install_backtrace_report() {
    common::PanicHook previous = common::take_panic_hook();
    common::set_panic_hook([previous = std::move(previous)](const common::PanicReport& report) {
        previous(report);
        write_backtrace();
    });
}

}  // namespace dolphin_logger
