#include "launcher/src/app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fatal.h"
#include "common/open_file_limit.h"
#include "launcher/config/app_config.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/src/app/setup.h"

namespace launcher {

namespace {

constexpr std::size_t context_stack_size = 8388608;  // 8 MiB

// The descriptors the window may take beyond those open before it is made. The page first shows
// with about 25 more (the web engine's sockets, pipes and wake-ups; fewer and it aborts at once or
// never paints), about 32 are open in all once it runs, an install adds two for each of its
// writers and a practice run its pipes: four times what a run was seen to use.
constexpr std::size_t window_open_files = 128;

// The start stops, with its window, when the system lets the launcher keep too few files open for
// its window: the web engine and GLib abort, with a core file of the whole engine, when they
// cannot have a descriptor.
std::expected<void, std::string> room_for_the_window() {
    const auto free = common::free_descriptors(window_open_files);
    if (!free)
        return std::unexpected(
            fmt::format("the computer ran short of resources: the launcher cannot open the files its window needs ({})",
                        free.error().text()));
    if (*free == window_open_files) return {};
    const std::size_t limit = common::open_file_limit();
    return std::unexpected(fmt::format(
        "the computer ran short of resources: the launcher may keep only {} files open at a time and needs at least "
        "{} ({}); raise the open-file limit, then start again",
        limit, limit - *free + window_open_files, common::os_error_text(EMFILE)));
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
    common::raise_open_file_limit();
    // A start-up that stops (and any later fatal error of the main thread) ends the process as a
    // failed main function does, with status 101: a stop for a read-only folder is no crash for
    // crash reporters, and leaves no core file of the whole web engine behind.
    common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
    builder.start_check(room_for_the_window);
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
