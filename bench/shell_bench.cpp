// The web-view shell's speed, with the real WebKitGTK on a private X server:
// - start of the launcher process to the page's first get_state, side by side with a bare
//   WebKitGTK window that loads a static page from a custom scheme and posts one message;
// - the page-call round trip (p50 and p95, timed in the page);
// - channel messages a second reaching the page.
// Run from a release build: build/<dir>/bench/shell_bench

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "launcher/shell/app.h"
#include "launcher/src/app/startup.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/private_display.h"

namespace {

namespace fs = std::filesystem;
constexpr int notify_fd = 3;

void notify_and_end() {
    (void)!::write(notify_fd, "x", 1);
    ::_exit(0);
}

// The launcher as `run` starts it, ended at its page's first get_state.
[[noreturn]] void launcher_child() {
    auto inner = launcher::command_handler();
    launcher::run_with(launcher::generate_context, [inner](shell::Invoke& call) {
        if (call.command() == "get_state") notify_and_end();
        return inner(call);
    });
}

// A bare WebKitGTK window: a static page from a custom scheme that posts one message.
[[noreturn]] void bare_child() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        context, "bare",
        [](WebKitURISchemeRequest* request, gpointer) {
            static const char page[] =
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
                "<script>window.webkit.messageHandlers.ipc.postMessage(\"get_state\");</script></body></html>";
            GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
            webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
            g_object_unref(stream);
        },
        nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                         notify_and_end();
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 780);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
    gtk_main();
    ::_exit(1);
}

// When this program starts itself for a timing, the one benchmark it runs is the child's work
// (registered here, run from main, after every static object of the program exists).
const bool child_registered = [] {
    if (!std::getenv("SHELL_BENCH_CHILD")) return false;
    benchmark::RegisterBenchmark("shell_bench_child", [](benchmark::State&) {
        if (std::string_view(std::getenv("SHELL_BENCH_CHILD")) == "launcher") launcher_child();
        bare_child();
    });
    return true;
}();

// Seconds from starting this program in `mode` to its notice; negative on failure.
double time_child(const char* mode, const fs::path& data_home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], notify_fd);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::setenv("SHELL_BENCH_CHILD", mode, 1);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--benchmark_filter=^shell_bench_child$", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char byte = 0;
    const bool notified = ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &byte, 1) == 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fds[0]);
    if (!notified) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return notified ? seconds : -1;
}

void BM_StartToFirstGetState(benchmark::State& state) {
    if (!testing_shell::use_private_display()) {
        state.SkipWithError("no X server");
        return;
    }
    const fs::path data = fs::temp_directory_path() / ("shell-bench-" + std::to_string(::getpid()));
    double launcher_total = 0, bare_total = 0;
    int rounds = 0;
    for (auto _ : state) {
        fs::remove_all(data);
        // Alternate the order, so neither always finds the caches warm.
        const bool bare_first = rounds % 2 == 0;
        double bare = bare_first ? time_child("bare", data) : 0;
        const double launcher = time_child("launcher", data);
        if (!bare_first) bare = time_child("bare", data);
        if (launcher < 0 || bare < 0) {
            state.SkipWithError("a child did not reach its first call");
            break;
        }
        state.SetIterationTime(launcher);
        launcher_total += launcher;
        bare_total += bare;
        ++rounds;
    }
    fs::remove_all(data);
    if (rounds == 0) return;
    state.counters["launcher_ms"] = 1000 * launcher_total / rounds;
    state.counters["bare_webkit_ms"] = 1000 * bare_total / rounds;
    state.counters["ratio"] = launcher_total / bare_total;
}
BENCHMARK(BM_StartToFirstGetState)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// One shell with the test page for the in-process benchmarks.
shell::App& bench_app() {
    static shell::App* app = [] {
        testing_shell::use_private_display();
        shell::Context context;
        context.identifier = "shell.bench";
        shell::WindowConfig window;
        window.width = 960;
        window.height = 780;
        context.windows = {window};
        context.capability.app_commands = {"echo", "stream"};
        context.assets = std::make_shared<testing_shell::DirAssets>(testing_shell::pages_dir());
        context.data_dir = fs::temp_directory_path() / ("shell-bench-app-" + std::to_string(::getpid()));
        shell::Builder builder;
        builder.invoke_handler([](shell::Invoke& invoke) {
            if (invoke.command() == "echo") {
                invoke.responder().resolve(invoke.args().value("value", shell::Json()));
                return true;
            }
            std::thread([invoke = std::move(invoke)]() mutable {
                auto channel = invoke.channel_arg("onEvent");
                const int count = invoke.args().value("count", 0);
                for (int i = 0; i < count; ++i) channel->send(i);
                invoke.responder().resolve(count);
            }).detach();
            return true;
        });
        auto built = builder.build(std::move(context));
        if (!built) std::abort();
        auto* held = new shell::App(std::move(*built));  // lives for the whole run
        held->start();
        for (int i = 0; i < 200; ++i) {
            auto ready = held->evaluate("main", "return window.bridgeLoaded === true;");
            if (ready && *ready == "true") break;
            held->pump_until([] { return false; }, std::chrono::milliseconds(50));
        }
        return held;
    }();
    return *app;
}

void BM_PageCallRoundTrip(benchmark::State& state) {
    auto& app = bench_app();
    std::vector<double> p50s, p95s;
    for (auto _ : state) {
        // The page's clock is coarse (about 1 ms), so calls are timed in blocks of 20 and each
        // block gives the time of one call.
        auto result = app.evaluate("main", R"(
            const d = [];
            let total = 0;
            for (let b = 0; b < 50; b++) {
                const t = performance.now();
                for (let i = 0; i < 20; i++) await testApi.invoke("echo", {value: i});
                const block = performance.now() - t;
                total += block;
                d.push(block / 20);
            }
            d.sort((a, b) => a - b);
            return [d[25], d[47], total];)");
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        auto values = nlohmann::json::parse(*result);
        p50s.push_back(values[0].get<double>());
        p95s.push_back(values[1].get<double>());
        state.SetIterationTime(values[2].get<double>() / 1000.0);
    }
    std::sort(p50s.begin(), p50s.end());
    std::sort(p95s.begin(), p95s.end());
    state.counters["p50_ms"] = p50s[p50s.size() / 2];
    state.counters["p95_ms"] = p95s[p95s.size() / 2];
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PageCallRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ChannelMessagesToThePage(benchmark::State& state) {
    auto& app = bench_app();
    const int count = 20000;
    double total_seconds = 0;
    for (auto _ : state) {
        auto result = app.evaluate("main", "let n = 0; const t = performance.now();"
                                           "await testApi.invoke(\"stream\", {count: " + std::to_string(count) +
                                               ", onEvent: testApi.channel(() => n++)});"
                                               "return [n, performance.now() - t];");
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        auto values = nlohmann::json::parse(*result);
        if (values[0].get<int>() != count) {
            state.SkipWithError("messages were lost");
            return;
        }
        const double seconds = values[1].get<double>() / 1000.0;
        state.SetIterationTime(seconds);
        total_seconds += seconds;
    }
    state.counters["messages_per_second"] = count * static_cast<double>(state.iterations()) / total_seconds;
}
BENCHMARK(BM_ChannelMessagesToThePage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
