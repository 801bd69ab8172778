#include "launcher/src/app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fatal.h"
#include "common/fd.h"
#include "common/process_limits.h"
#include "common/strict_json.h"
#include "launcher/config/app_config.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/shell/known_folders.h"
#include "launcher/src/app/setup.h"

namespace launcher {

namespace {

constexpr std::size_t context_stack_size = 8388608;  // 8 MiB

// The descriptors the window may take beyond those open before GTK starts. The page first shows
// with about 30 more (the display, the web engine's sockets, pipes and wake-ups; fewer and it aborts
// at once or never paints), about 32 are open in all once it runs, a file dialog adds a dozen, an
// install two for each of its writers and a practice run its pipes: four times what a run was
// seen to use.
constexpr std::size_t window_open_files = 128;

// The address space the window needs: the web engine's script engine reserves its heaps up front
// and aborts when it cannot (at 4 GiB it aborts while the view is made; from 6 GiB the page shows).
constexpr rlim_t window_address_space = rlim_t{16} << 30;

// Processes and threads the window needs under this user, beyond those already running: the page
// shows with about 45 (the launcher's own, the web engine's web and network processes with their
// threads; at 20 GLib aborts when the web process cannot be started), the command pools add up to
// twice the cores, and a practice run Pelko and the emulator with their threads, dozens each.
constexpr std::size_t window_tasks = 256;

// The size of a file the launcher must be able to write: the web engine draws the page into
// shared memory sized by a file's length, the window's size in pixels times four (33 MB for a
// screen of 3840 by 2160), and fails to show it below that; the launcher's log reaches 2 MiB and its
// rotation copies up to 20 MiB.
constexpr rlim_t window_file_size = rlim_t{256} << 20;

// How a start that stops is worded: in the player's language where launcher.json says it.
struct StopWords {
    bool japanese = false;

    std::string headline(std::string_view product) const {
        return japanese ? fmt::format("{} を起動できません", product) : fmt::format("{} cannot start", product);
    }
    std::string short_of(std::string_view what, std::string_view system, std::string_view raise) const {
        if (japanese)
            return fmt::format("コンピューターのリソースが足りません: {}（{}）。{}の上限を上げてから、もう一度起動してください",
                               what, system, raise);
        return fmt::format("the computer ran short of resources: {} ({}); raise the {} limit, then start again", what,
                           system, raise);
    }
};

// The language of launcher.json, peeked at before anything else runs: only read, never repaired
// or written (setup reads the settings properly later); anything unreadable is English.
StopWords stop_words() {
    const auto local = shell::local_data_dir();
    if (!local) return {};
    const auto bytes = common::read_small_file(*local / "tandro-hq" / "launcher.json");
    if (!bytes) return {};
    const auto value = common::json::parse_record(*bytes);
    if (!value || !value->is_object()) return {};
    const auto record = common::json::RecordReader::of(*value);
    if (!record) return {};
    const auto language = record->optional_string({"language"});
    return StopWords{.japanese = language && *language == std::optional<std::string>("ja")};
}

std::string mebibytes(rlim_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// Every per-process limit that the web engine, GLib or the script engine abort under, rather than
// fail, looked at before any of them starts: a start that cannot have enough stops, with its
// window, instead of ending by a signal with a core file of the whole engine.
std::expected<void, std::string> room_for_the_window(const StopWords& words) {
    const auto free = common::free_descriptors(window_open_files);
    if (!free)
        return std::unexpected(words.short_of(words.japanese ? "ウィンドウに要るファイルを開けません"
                                                             : "the launcher cannot open the files its window needs",
                                              free.error().text(), words.japanese ? "開けるファイル数" : "open-file"));
    if (*free < window_open_files) {
        const std::size_t limit = common::open_file_limit();
        const std::size_t needed = limit - *free + window_open_files;
        return std::unexpected(words.short_of(
            words.japanese ? fmt::format("同時に開けるファイルは {} 個までですが、{} 個以上が要ります", limit, needed)
                           : fmt::format("the launcher may keep only {} files open at a time and needs at least {}",
                                         limit, needed),
            common::os_error_text(EMFILE), words.japanese ? "開けるファイル数" : "open-file"));
    }
    if (const auto space = common::soft_limit(RLIMIT_AS); space && *space < window_address_space)
        return std::unexpected(words.short_of(
            words.japanese ? fmt::format("使えるアドレス空間は {} までですが、{} 以上が要ります", mebibytes(*space),
                                         mebibytes(window_address_space))
                           : fmt::format("the launcher may use only {} of address space and needs at least {}",
                                         mebibytes(*space), mebibytes(window_address_space)),
            common::os_error_text(ENOMEM), words.japanese ? "アドレス空間" : "address-space"));
    if (const auto size = common::soft_limit(RLIMIT_FSIZE); size && *size < window_file_size)
        return std::unexpected(words.short_of(
            words.japanese ? fmt::format("書けるファイルの大きさは {} KiB までですが、{} 以上が要ります", *size >> 10,
                                         mebibytes(window_file_size))
                           : fmt::format("the launcher may write files of only {} KiB and needs at least {}",
                                         *size >> 10, mebibytes(window_file_size)),
            common::os_error_text(EFBIG), words.japanese ? "ファイルの大きさ" : "file-size"));
    // The kernel does not hold the superuser to the process limit.
    if (const auto tasks = common::soft_limit(RLIMIT_NPROC); tasks && ::getuid() != 0) {
        const auto running = common::user_tasks();
        const std::size_t limit = static_cast<std::size_t>(*tasks);
        if (running && *running + window_tasks > limit)
            return std::unexpected(words.short_of(
                words.japanese
                    ? fmt::format("このユーザーが動かせるプロセスとスレッドは {} 個まで（うち {} 個が動いています）ですが、"
                                  "あと {} 個以上が要ります",
                                  limit, *running, window_tasks)
                    : fmt::format("the launcher's user may run only {} processes and threads, {} of them running, and "
                                  "the launcher needs at least {} more",
                                  limit, *running, window_tasks),
                common::os_error_text(EAGAIN), words.japanese ? "プロセス数" : "process"));
    }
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
    // A write past the file-size limit then fails with EFBIG, worded as a disk fault, instead of
    // ending the launcher halfway through a file. Children get the default back (process.h).
    ::signal(SIGXFSZ, SIG_IGN);
    // A start-up that stops (and any later fatal error of the main thread) ends the process as a
    // failed main function does, with status 101: a stop for a read-only folder is no crash for
    // crash reporters, and leaves no core file of the whole web engine behind.
    common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
    const StopWords words = stop_words();
    builder.stop_headline([words](std::string_view product) { return words.headline(product); });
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
