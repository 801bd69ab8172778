#include "dolphin/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fatal.h"
#include "common/text.h"
#include "dolphin/backtrace.h"
#include "dolphin/poison_rw_lock.h"

namespace dolphin_logger {
namespace {

using Containers = PoisonRwLock<std::vector<LogContainer>>;

// A lock-free mirror of each container's kind and enabled flag, so that an event bound for a
// switched-off container is dropped without touching the lock: those events come from the
// emulator's threads, and many threads taking one shared lock cost far more than the event.
// The list only grows (containers are never removed); writers change it under the write lock and
// readers walk it with acquire loads. A node's kind never changes once it is published.
struct Gate {
    explicit Gate(std::string k, std::uint8_t on) : kind(std::move(k)), is_enabled(on) {}
    const std::string kind;
    std::atomic<std::uint8_t> is_enabled;
    std::atomic<Gate*> next{nullptr};
};
std::atomic<Gate*> g_gates{nullptr};
Gate* g_last_gate = nullptr;  // written under the write lock only

void append_gate(std::string_view kind, std::uint8_t is_enabled) {
    auto* gate = new Gate(std::string(kind), is_enabled);
    if (g_last_gate)
        g_last_gate->next.store(gate, std::memory_order_release);
    else
        g_gates.store(gate, std::memory_order_release);
    g_last_gate = gate;
}

// The same routing as `route`, on the mirror; nothing when no container would take the event.
const Gate* route_gate(std::string_view target) {
    const Gate* fallback = nullptr;
    for (const Gate* g = g_gates.load(std::memory_order_acquire); g; g = g->next.load(std::memory_order_acquire)) {
        if (g->kind == target) return g;
        if (!fallback && g->kind == logging::GLISSO_EXT_DEPENDENCIES) fallback = g;
    }
    return fallback;
}

// LOG_CONTAINERS: set once by `init`, never destroyed (events may arrive from detached threads
// until the process ends).
std::atomic<Containers*> g_containers{nullptr};

class DolphinLoggerLayer {
public:
    explicit DolphinLoggerLayer(HostLogFn host_log_fn) : host_log_fn_(host_log_fn) {}
    void on_event(const logging::Event& event) const;

private:
    HostLogFn host_log_fn_;
};

// The process-wide subscriber: set once by `init`, never destroyed.
std::atomic<const DolphinLoggerLayer*> g_layer{nullptr};

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The emulator's text as a view; a text that is not UTF-8 is the caller's fatal error.
std::string_view kind_text(const char* kind, std::string_view fatal_text) {
    const std::string_view text(kind);
    if (!common::is_valid_utf8(text)) common::fatal(fatal_text);
    return text;
}

Containers& containers_or_fatal(std::string_view fatal_text) {
    Containers* containers = g_containers.load(std::memory_order_acquire);
    if (!containers) common::fatal(fatal_text);
    return *containers;
}

const LogContainer* route(const std::vector<LogContainer>& containers, std::string_view target) {
    for (const auto& c : containers)
        if (c.kind == target) return &c;
    for (const auto& c : containers)
        if (c.kind == logging::GLISSO_EXT_DEPENDENCIES) return &c;
    return nullptr;
}

void DolphinLoggerLayer::on_event(const logging::Event& event) const {
    // Switched off: done before any lock. An event racing an update may see either flag, as it
    // could under the lock. Unrouted events go on to report themselves below.
    if (const Gate* gate = route_gate(event.target); gate && gate->is_enabled.load(std::memory_order_relaxed) != 1)
        return;

    Containers& containers = containers_or_fatal("[DolphinLoggerLayer::on_event]: Unable to acquire `LOG_CONTAINERS`?");
    auto guard = containers.read();
    if (!guard) common::fatal("[DolphinLoggerLayer::on_event]: Unable to acquire readlock on `LOG_CONTAINERS`?");

    const LogContainer* container = route(**guard, event.target);
    if (!container) {
        write_stderr(fmt::format("No logger handler found for target: {}\n", event.target));
        return;
    }
    if (container->is_enabled != 1) return;

    std::string line;
    line.reserve(256);
    append_prefix(line, read_clock(), event);
    append_fields(line, event);
    line += '\n';
    if (const auto nul = line.find('\0'); nul != std::string::npos) {
        write_stderr(fmt::format("Failed to convert info msg to CString: a NUL byte at position {}\n", nul));
        return;
    }
    host_log_fn_(level_to_host(event.level), container->log_type, line.c_str());
}

// The repository root as the compiler names sources: this file's own name less its place in the
// repository. Taken from the file itself rather than handed in, so that no checkout's absolute
// path is compiled in and two checkouts share the compiler cache.
constexpr std::string_view kThisFile = __FILE__;
constexpr std::string_view kPlaceInRepository = "dolphin/logger.cpp";
static_assert(kThisFile.ends_with(kPlaceInRepository));
constexpr std::string_view kSourceRoot = kThisFile.substr(0, kThisFile.size() - kPlaceInRepository.size());

std::string_view relative_source_path(std::string_view file) {
    if (file.starts_with(kSourceRoot)) file.remove_prefix(kSourceRoot.size());
    // A compiler handed paths relative to the build folder (a compiler cache does this) names
    // sources "../../exi/device.cpp"; the log names them from the repository root either way.
    while (file.starts_with("../")) file.remove_prefix(3);
    return file;
}

}  // namespace

void init(HostLogFn host_log_fn) {
    static std::once_flag containers_once;
    std::call_once(containers_once, [] { g_containers.store(new Containers(), std::memory_order_release); });

    static std::once_flag subscriber_once;
    std::call_once(subscriber_once, [host_log_fn] {
        install_backtrace_report();
        const DolphinLoggerLayer* expected = nullptr;
        auto* layer = new DolphinLoggerLayer(host_log_fn);
        if (!g_layer.compare_exchange_strong(expected, layer, std::memory_order_acq_rel)) {
            delete layer;
            common::fatal("failed to set global default subscriber");
        }
    });
}

void register_container(const char* kind, std::int32_t log_type, std::uint8_t is_enabled, std::int32_t level) {
    const std::string_view text =
        kind_text(kind, "[dolphin_logger::register_container]: Failed to convert kind c_char to str");
    Containers& containers = containers_or_fatal(
        "[dolphin_logger::register_container]: Attempting to get `LOG_CONTAINERS` before init");
    auto guard = containers.write();
    if (!guard)
        common::fatal("[dolphin_logger::register_container]: Unable to acquire write lock on `LOG_CONTAINERS`?");
    (*guard)->push_back(LogContainer{level_from_host(level), std::string(text), log_type, is_enabled});
    append_gate(text, is_enabled);
}

void update_container(const char* kind, std::uint8_t is_enabled, std::int32_t level) {
    const std::string_view text =
        kind_text(kind, "[dolphin_logger::update_container]: Failed to convert kind c_char to str");
    Containers& containers =
        containers_or_fatal("[dolphin_logger::update_container]: Attempting to get `LOG_CONTAINERS` before init");
    auto guard = containers.write();
    if (!guard) common::fatal("[dolphin_logger::update_container]: Unable to acquire write lock on `LOG_CONTAINERS`?");
    for (auto& c : **guard) {
        if (c.kind == text) {
            c.is_enabled = is_enabled;
            c.level = level_from_host(level);
            break;
        }
    }
    for (Gate* g = g_gates.load(std::memory_order_relaxed); g; g = g->next.load(std::memory_order_relaxed)) {
        if (g->kind == text) {
            g->is_enabled.store(is_enabled, std::memory_order_relaxed);
            break;
        }
    }
}

void mainline_update_log_level(std::int32_t level) {
    Containers& containers = containers_or_fatal(
        "[dolphin_logger::mainline_update_log_level]: Attempting to get `LOG_CONTAINERS` before init");
    auto guard = containers.write();
    if (!guard)
        common::fatal(
            "[dolphin_logger::mainline_update_log_level]: Unable to acquire write lock on `LOG_CONTAINERS`?");
    const logging::Level converted = level_from_host(level);
    for (auto& c : **guard) c.level = converted;
}

logging::Level level_from_host(std::int32_t level) noexcept {
    switch (level) {
        case 2: return logging::Level::Error;
        case 3: return logging::Level::Warn;
        case 4: return logging::Level::Info;
        default: return logging::Level::Debug;
    }
}

std::int32_t level_to_host(logging::Level level) noexcept {
    switch (level) {
        case logging::Level::Trace:
        case logging::Level::Debug: return 5;
        case logging::Level::Info: return 4;
        case logging::Level::Warn: return 3;
        case logging::Level::Error: return 2;
    }
    return 5;
}

std::string_view level_name(logging::Level level) noexcept {
    switch (level) {
        case logging::Level::Trace: return "TRACE";
        case logging::Level::Debug: return "DEBUG";
        case logging::Level::Info: return "INFO";
        case logging::Level::Warn: return "WARN";
        case logging::Level::Error: return "ERROR";
    }
    return "DEBUG";
}

ClockReading read_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int millisecond = static_cast<int>(now.tv_nsec / 1'000'000);

    // Minute and second change at most once a second: keep the last conversion per thread and
    // spare the time-zone lock of localtime_r on most events.
    thread_local time_t cached_second = -1;
    thread_local int cached_minute = 0;
    thread_local int cached_sec = 0;
    if (now.tv_sec != cached_second) {
        tm parts{};
        if (!::localtime_r(&now.tv_sec, &parts)) {
            write_stderr(fmt::format("[dolphin_logger/layer] Failed to get local time: {}\n",
                                     common::os_error_text(errno)));
            ::gmtime_r(&now.tv_sec, &parts);
            return ClockReading{parts.tm_min, parts.tm_sec, millisecond};
        }
        cached_second = now.tv_sec;
        cached_minute = parts.tm_min;
        cached_sec = parts.tm_sec;
    }
    return ClockReading{cached_minute, cached_sec, millisecond};
}

void append_prefix(std::string& out, const ClockReading& clock, const logging::Event& event) {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{} {}:{} {}[{}]: ", clock.minute, clock.second,
                   clock.millisecond, relative_source_path(event.file ? event.file : ""), event.line,
                   level_name(event.level), event.target);
}

void append_fields(std::string& out, const logging::Event& event) {
    for (const auto& f : event.fields) {
        out.append(f.name);
        out += '=';
        f.write(out, f);
        out += ' ';
    }
}

std::optional<std::vector<LogContainer>> containers_snapshot() {
    Containers* containers = g_containers.load(std::memory_order_acquire);
    if (!containers) return std::nullopt;
    auto guard = containers->read();
    if (!guard) return std::nullopt;
    return **guard;
}

}  // namespace dolphin_logger

namespace logging {

bool has_subscriber() noexcept {
    return dolphin_logger::g_layer.load(std::memory_order_acquire) != nullptr;
}

void dispatch(const Event& event) {
    if (const auto* layer = dolphin_logger::g_layer.load(std::memory_order_acquire)) layer->on_event(event);
}

}  // namespace logging
