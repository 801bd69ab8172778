/*
 * Formats a fatal-error report as text and installs, once per process, a panic hook that logs that
 * text and then hands the report to the hook that was in force.
 */
#include "launcher/src/app/panic.h"

#include <mutex>

#include <fmt/format.h>

#include "launcher/src/app/log.h"

namespace launcher {

std::string panic_report_text(const common::PanicReport& report) {
    std::string text = fmt::format("panicked at {}:{}:{}", report.location.file_name(), report.location.line(),
                                   report.location.column());
    if (report.message) {
        text += ":\n";
        text += *report.message;
    }
    return text;
}

void log_panic(const common::PanicReport& report) { log_line(LogLevel::Error, panic_report_text(report)); }

void log_stop(const std::string& line) { log_line(LogLevel::Error, line); }

void install_panic_hook() {
    static std::once_flag once;
    // call_once keeps a second install from wrapping the logging hook again, which would log each
    // report twice.
    std::call_once(once, [] {
        common::PanicHook previous = common::take_panic_hook();
        common::set_panic_hook([previous = std::move(previous)](const common::PanicReport& report) {
            log_panic(report);
            previous(report);
        });
    });
}

}  // namespace launcher
