#include "common/fatal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace common {
namespace {

std::atomic<FatalMode> g_mode{FatalMode::Abort};

// The installed hook; empty means the default report. Leaked so that a fatal error during static
// destruction still finds it.
std::mutex& hook_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
PanicHook& hook_slot() {
    static auto* h = new PanicHook;
    return *h;
}

// Depth of fatal errors being reported on this thread: a hook that fails fatally itself must not
// recurse forever.
thread_local int t_panic_depth = 0;

bool on_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string thread_name() {
    if (on_main_thread()) return "main";
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return "<unnamed>";
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void set_fatal_mode(FatalMode mode) { g_mode.store(mode); }

PanicHook take_panic_hook() {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(hook_slot());
    hook_slot() = nullptr;
    if (!previous) previous = default_panic_report;
    return previous;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void default_panic_report(const PanicReport& report) {
    std::string text = fmt::format("thread '{}' panicked at {}:{}:{}", thread_name(), report.location.file_name(),
                                   report.location.line(), report.location.column());
    if (report.message) {
        text += ":\n";
        text += *report.message;
    }
    text += '\n';
    write_stderr(text);
}

void raise_panic(PanicReport report) {
    if (t_panic_depth > 0) {
        // A fatal error while reporting one: the hook cannot be trusted any more.
        write_stderr("fatal error while reporting a fatal error; aborting\n");
        std::abort();
    }
    {
        struct DepthGuard {
            DepthGuard() { ++t_panic_depth; }
            ~DepthGuard() { --t_panic_depth; }
        } depth;
        PanicHook hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = hook_slot();
        }
        try {
            if (hook) {
                hook(report);
            } else {
                default_panic_report(report);
            }
        } catch (...) {
            // A hook that throws must not turn a fatal error into an ordinary exception.
        }
    }
    switch (g_mode.load()) {
        case FatalMode::Unwind: throw Panic{std::move(report)};
        case FatalMode::ExitOnMainThread:
            if (on_main_thread()) {
                std::fflush(nullptr);
                ::_exit(main_thread_fatal_exit_code);
            }
            break;
        case FatalMode::Abort: break;
    }
    std::abort();
}

void fatal(std::string_view message, std::source_location location) {
    raise_panic(PanicReport{location, std::string(message)});
}

void fatal_without_message(std::source_location location) { raise_panic(PanicReport{location, std::nullopt}); }

}  // namespace common
