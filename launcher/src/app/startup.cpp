#include "launcher/src/app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fatal.h"
#include "common/process_limits.h"
#include "launcher/config/app_config.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/src/app/headroom.h"
#include "launcher/src/app/panic.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/app/stop_language.h"

namespace launcher {

namespace {

constexpr std::size_t context_stack_size = 8388608;  // 8 MiB

// The descriptors the window may take beyond those open before GTK starts. The page first shows
// with about 30 more (the display, the web engine's sockets, pipes and wake-ups; fewer and it aborts
// at once or never paints), about 32 are open in all once it runs, a file dialog adds a dozen, an
// install two for each of its writers and a practice run its pipes: four times what a run was
// seen to use.
constexpr rlim_t window_open_files = 128;

// The address space the window needs: the web engine's script engine reserves its heaps up front
// and aborts when it cannot (at 4 GiB it aborts while the view is made; from 6 GiB the page shows).
constexpr rlim_t window_address_space = rlim_t{16} << 30;

// The data memory (private writable mappings) the window needs: the script engine's reservations
// count here too (at 5 GiB it aborts; from 6 GiB the page shows).
constexpr rlim_t window_data = rlim_t{16} << 30;

// The main thread's stack: the web engine and GTK end by SIGSEGV at 64 KiB; from 128 KiB the page
// shows. Eight times that, as deep pages and the launcher's own parsers recurse further.
constexpr rlim_t window_stack = rlim_t{1} << 20;

// Processes and threads the window needs under this user, beyond those already running: the page
// shows with about 45 (the launcher's own, the web engine's web and network processes with their
// threads; at 20 GLib aborts when the web process cannot be started), the command pools add up to
// twice the cores, and a practice run Pelko and the emulator with their threads, dozens each.
constexpr rlim_t window_tasks = 256;

// The size of a file the launcher must be able to write: the web engine draws the page into
// shared memory sized by a file's length, the window's size in pixels times four (33 MB for a
// screen of 3840 by 2160), and fails to show it below that; the launcher's log reaches 2 MiB and its
// rotation copies up to 20 MiB.
constexpr rlim_t window_file_size = rlim_t{256} << 20;

// Processor time left: a start of the window takes about 2 s (12 s in a sanitizer's build), and the
// kernel ends the process with SIGKILL at the limit.
constexpr rlim_t window_cpu_seconds = 60;

// How long, in microseconds, a thread of real-time priority may run without blocking: the web
// engine runs some of its threads (its message queues, scrolling, storage) at real-time priority,
// and the kernel ends the whole process by SIGKILL at the limit (at 0 while the page is made; from
// 1 ms the page shows). A thousand times that, as a busy page keeps such a thread running longer.
constexpr rlim_t window_real_time = 1000000;

// How a limit is looked at before the window starts.
enum class Check {
    Nothing,          // the window's libraries start and run at any value of it
    FreeDescriptors,  // this many more descriptors can be opened
    Bytes,            // the soft limit is at least this (bytes, or the limit's own unit)
    Tasks,            // this many more processes and threads of the user (the superuser is not held to it)
    Seconds,          // this much processor time is left
};

// A text in each of the stop's two languages.
struct Said {
    std::string_view english;
    std::string_view japanese;
};

// What the window needs of one resource, and how its shortage is worded: `short_of` with {limit}
// (the limit, in `unit`), {needed} and, for tasks, {running}; `raise` names the limit to raise.
struct WindowNeed {
    int resource;
    Check check = Check::Nothing;
    rlim_t amount = 0;
    int os_code = 0;
    Said short_of{};
    Said raise{};
    enum class Unit { Count, KiB, MiB } unit = Unit::Count;
};

// Every resource the system has, in its order, so that one added later stops the build until its
// need is decided. Those with no check were started at 0 and at their lowest values, and the
// window showed and ran.
constexpr WindowNeed window_needs[] = {
    {RLIMIT_CPU, Check::Seconds, window_cpu_seconds, 0,
     {"the launcher may use only {limit} more seconds of processor time and needs at least {needed}",
      "使える CPU 時間はあと {limit} 秒までですが、{needed} 秒以上が要ります"},
     {"CPU-time", "CPU 時間"}},
    {RLIMIT_FSIZE, Check::Bytes, window_file_size, EFBIG,
     {"the launcher may write files of only {limit} and needs at least {needed}",
      "書けるファイルの大きさは {limit} までですが、{needed} 以上が要ります"},
     {"file-size", "ファイルの大きさ"}, WindowNeed::Unit::KiB},
    {RLIMIT_DATA, Check::Bytes, window_data, ENOMEM,
     {"the launcher may use only {limit} of data memory and needs at least {needed}",
      "使えるデータ領域は {limit} までですが、{needed} 以上が要ります"},
     {"data-segment", "データ領域"}, WindowNeed::Unit::MiB},
    {RLIMIT_STACK, Check::Bytes, window_stack, ENOMEM,
     {"the launcher's stack may grow to only {limit} and needs at least {needed}",
      "スタックは {limit} までですが、{needed} 以上が要ります"},
     {"stack", "スタック"}, WindowNeed::Unit::KiB},
    {RLIMIT_CORE},
    {RLIMIT_RSS},
    {RLIMIT_NPROC, Check::Tasks, window_tasks, EAGAIN,
     {"the launcher's user may run only {limit} processes and threads, {running} of them running, and the launcher "
      "needs at least {needed} more",
      "このユーザーが動かせるプロセスとスレッドは {limit} 個まで（うち {running} 個が動いています）ですが、あと "
      "{needed} 個以上が要ります"},
     {"process", "プロセス数"}},
    {RLIMIT_NOFILE, Check::FreeDescriptors, window_open_files, EMFILE,
     {"the launcher may keep only {limit} files open at a time and needs at least {needed}",
      "同時に開けるファイルは {limit} 個までですが、{needed} 個以上が要ります"},
     {"open-file", "開けるファイル数"}},
    {RLIMIT_MEMLOCK},
    {RLIMIT_AS, Check::Bytes, window_address_space, ENOMEM,
     {"the launcher may use only {limit} of address space and needs at least {needed}",
      "使えるアドレス空間は {limit} までですが、{needed} 以上が要ります"},
     {"address-space", "アドレス空間"}, WindowNeed::Unit::MiB},
    {RLIMIT_LOCKS},
    {RLIMIT_SIGPENDING},
    {RLIMIT_MSGQUEUE},
    {RLIMIT_NICE},
    {RLIMIT_RTPRIO},
    {RLIMIT_RTTIME, Check::Bytes, window_real_time, 0,
     {"the launcher's real-time threads may run for only {limit} microseconds without a pause and need at least "
      "{needed}",
      "リアルタイムのスレッドが続けて動けるのは {limit} マイクロ秒までですが、{needed} マイクロ秒以上が要ります"},
     {"real-time", "リアルタイム"}},
};
static_assert(std::size(window_needs) == common::resource_count, "every resource the system has, and no other");
static_assert(
    [] {
        for (int resource = 0; resource < common::resource_count; ++resource)
            if (window_needs[resource].resource != resource) return false;
        return true;
    }(),
    "in the system's order of resources");

// How a start that stops is worded: in the language of the page.
struct StopWords {
    bool japanese = false;

    std::string_view pick(const Said& said) const { return japanese ? said.japanese : said.english; }
    shell::StopTexts texts(std::string_view product) const {
        if (japanese) return {fmt::format("{} を起動できません", product), "閉じる"};
        return {fmt::format("{} cannot start", product), "Close"};
    }
    std::string short_of(std::string_view what, std::string_view system, std::string_view raise) const {
        if (japanese)
            return fmt::format("コンピューターのリソースが足りません: {}（{}）。{}の上限を上げてから、もう一度起動してください",
                               what, system, raise);
        return fmt::format("the computer ran short of resources: {} ({}); raise the {} limit, then start again", what,
                           system, raise);
    }
};

std::string amount_text(rlim_t amount, WindowNeed::Unit unit) {
    switch (unit) {
        case WindowNeed::Unit::KiB:
            if (amount >= (rlim_t{1} << 20) && amount % (rlim_t{1} << 20) == 0) return fmt::format("{} MiB", amount >> 20);
            return fmt::format("{} KiB", amount >> 10);
        case WindowNeed::Unit::MiB: return fmt::format("{} MiB", amount >> 20);
        case WindowNeed::Unit::Count: break;
    }
    return std::to_string(amount);
}

// The stop's words for `need` short of it: the limit `limit`, `needed` in all, `running` in use.
std::string short_of(const StopWords& words, const WindowNeed& need, rlim_t limit, rlim_t needed, rlim_t running = 0,
                     std::string_view system = {}) {
    const std::string what =
        fmt::format(fmt::runtime(words.pick(need.short_of)), fmt::arg("limit", amount_text(limit, need.unit)),
                    fmt::arg("needed", amount_text(needed, need.unit)), fmt::arg("running", running));
    std::string cause = system.empty() ? (need.os_code != 0 ? common::os_error_text(need.os_code)
                                                            : std::string(::strsignal(SIGXCPU)))
                                       : std::string(system);
    return words.short_of(what, cause, words.pick(need.raise));
}

// Processor time this process has used, in whole seconds rounded up.
rlim_t processor_seconds_used() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto micro = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
                       usage.ru_stime.tv_usec;
    return static_cast<rlim_t>((micro + 999999) / 1000000);
}

// The words of the window's shortage of `need`, if it is short.
std::optional<std::string> window_short_of(const WindowNeed& need, const StopWords& words) {
    switch (need.check) {
        case Check::Nothing: return std::nullopt;
        case Check::FreeDescriptors: {
            const auto free = common::free_descriptors(need.amount);
            if (!free)
                return words.short_of(words.japanese ? "ウィンドウに要るファイルを開けません"
                                                     : "the launcher cannot open the files its window needs",
                                      free.error().text(), words.pick(need.raise));
            if (*free >= need.amount) return std::nullopt;
            const rlim_t limit = common::open_file_limit();
            return short_of(words, need, limit, limit - *free + need.amount);
        }
        case Check::Bytes: {
            const auto limit = common::soft_limit(need.resource);
            if (!limit || *limit >= need.amount) return std::nullopt;
            return short_of(words, need, *limit, need.amount);
        }
        case Check::Tasks: {
            const auto limit = common::soft_limit(need.resource);
            if (!limit || ::getuid() == 0) return std::nullopt;
            const auto running = common::user_tasks();
            if (!running || *running + need.amount <= *limit) return std::nullopt;
            return short_of(words, need, *limit, need.amount, *running);
        }
        case Check::Seconds: {
            const auto limit = common::soft_limit(need.resource);
            if (!limit) return std::nullopt;
            const rlim_t used = processor_seconds_used();
            const rlim_t left = *limit > used ? *limit - used : 0;
            if (left >= need.amount) return std::nullopt;
            return short_of(words, need, left, need.amount);
        }
    }
    return std::nullopt;
}

// Every per-process limit that the web engine, GLib or the script engine abort under, rather than
// fail, looked at before any of them starts: a start that cannot have enough stops, with its
// window, instead of ending by a signal with a core file of the whole engine.
std::expected<void, std::string> room_for_the_window(const StopWords& words) {
    for (const WindowNeed& need : window_needs)
        if (auto shortage = window_short_of(need, words)) return std::unexpected(std::move(*shortage));
    return {};
}

struct ContextJob {
    const std::function<shell::Context()>* make = nullptr;
    std::optional<shell::Context> context;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    try {
        job->context = (*job->make)();
    } catch (...) {
        // A fatal error (or anything else) while building: the context stays empty.
    }
    return nullptr;
}

}  // namespace

shell::CommandHandler command_handler() {
    return [](shell::Invoke& call) { return dispatch_command(call); };
}

shell::Context generate_context() {
    return AppConfig(std::make_shared<AssetTable>(embedded_asset_data())).context();
}

void run_with(const std::function<shell::Context()>& make_context, shell::CommandHandler handler) {
    // Before any library opens a file: the web engine and GLib abort when a descriptor cannot be
    // had, and a shell's `ulimit -n` may leave fewer than the window needs.
    common::raise_process_limits();
    common::keep_tasks_from_children(web_engine_reserve.tasks);
    // A write past the file-size limit then fails with EFBIG, worded as a disk fault, instead of
    // ending the launcher halfway through a file. Children get the default back (process.h).
    ::signal(SIGXFSZ, SIG_IGN);
    // A start-up that stops (and any later fatal error of the main thread) ends the process as a
    // failed main function does, with status 101: a stop for a read-only folder is no crash for
    // crash reporters, and leaves no core file of the whole web engine behind.
    common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
    const StopWords words{.japanese = stop_language() == StopLanguage::Japanese};
    builder.stop_wording([words](std::string_view product) { return words.texts(product); });
    builder.stop_report(log_stop);
    builder.start_check([words] { return room_for_the_window(words); });
    builder.setup(setup);
    builder.invoke_handler(std::move(handler));

    // The context is built on a thread of its own with a large stack. No other thread exists
    // yet, so the fatal mode may unwind that thread alone and be restored afterwards.
    ContextJob job{&make_context, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    common::set_fatal_mode(common::FatalMode::Unwind);
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
        common::fatal(fmt::format("unable to create thread with 8MiB stack: {}", common::os_error_text(rc)));
    }
    pthread_join(thread, nullptr);
    common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
    if (!job.context) {
        static constexpr char line[] = "the generated application context failed during its creation\n";
        (void)!::write(STDERR_FILENO, line, sizeof line - 1);
        ::_exit(common::main_thread_fatal_exit_code);
    }

    auto app = builder.build(std::move(*job.context));
    if (!app) common::fatal(fmt::format("error while running the launcher: {}", app.error()));
    app->run();
}

void run() { run_with(generate_context); }

}  // namespace launcher
