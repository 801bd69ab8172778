// The web-view shell's speed, with the real WebKitGTK on a private X server:
// - start of the launcher process to the page's first get_state, alternating with a bare WebKitGTK
//   window (bench/baseline/bare_webkit_window.cpp, a program of its own) that loads a static page
//   from a custom scheme and posts one message; `ratio` is the median of the paired ratios;
// - the page-call round trip, per call (p50, p99 and the worst of 5000 calls);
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

#include "bench/bench_support.h"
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

// When this program starts itself for a timing, the one benchmark it runs is the child's work
// (registered here, run from main, after every static object of the program exists).
const bool child_registered = [] {
    if (!std::getenv("SHELL_BENCH_CHILD")) return false;
    benchmark::RegisterBenchmark("shell_bench_child", [](benchmark::State&) { launcher_child(); });
    return true;
}();

// Seconds from starting the launcher (this program in its child mode) or the bare WebKitGTK
// window (its own program, beside this one) to its notice; negative on failure. Everything either
// writes goes under `home`.
double time_child(bool launcher, const fs::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string program = launcher ? self.string() : (self.parent_path() / "bare_webkit_window").string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], notify_fd);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus left running in the emptied home
        if (launcher) {
            ::setenv("SHELL_BENCH_CHILD", "launcher", 1);
            ::execl(program.c_str(), program.c_str(), "--benchmark_filter=^shell_bench_child$", static_cast<char*>(nullptr));
        } else {
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        }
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
    const bench::TempDir home("shell-bench");
    bench::Pairs pairs;
    for (auto _ : state) {
        // Each start finds an empty home, as on a first start.
        auto fresh = [&] {
            fs::remove_all(home.path());
            fs::create_directories(home.path());
        };
        double bare = 0;
        if (pairs.reference_first()) {
            fresh();
            bare = time_child(false, home.path());
        }
        fresh();
        const double launcher = time_child(true, home.path());
        if (!pairs.reference_first()) {
            fresh();
            bare = time_child(false, home.path());
        }
        if (launcher < 0 || bare < 0) {
            state.SkipWithError("a child did not reach its first call");
            return;
        }
        state.SetIterationTime(launcher);
        pairs.add(1000 * launcher, 1000 * bare);
    }
    pairs.report(state, "launcher_ms", "bare_webkit_ms");
}
BENCHMARK(BM_StartToFirstGetState)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The page's clock is coarse, so each call is timed here: the page awaits every call before it
// makes the next, so the time between two arrivals of its calls is one whole round trip (answer to
// the page, the page's turn, the next call back).
std::vector<double> g_arrivals_ms;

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
        static const bench::TempDir data("shell-bench-app");  // removed at exit, after the last call
        context.data_dir = data.path();
        shell::Builder builder;
        builder.invoke_handler([](shell::Invoke& invoke) {
            if (invoke.command() == "echo") {
                g_arrivals_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count());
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
    std::vector<double> per_call;
    for (auto _ : state) {
        g_arrivals_ms.clear();
        g_arrivals_ms.reserve(1001);
        auto result = app.evaluate("main", R"(
            const t = performance.now();
            for (let i = 0; i <= 1000; i++) await testApi.invoke("echo", {value: i});
            return performance.now() - t;)");
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        for (std::size_t i = 1; i < g_arrivals_ms.size(); ++i) per_call.push_back(g_arrivals_ms[i] - g_arrivals_ms[i - 1]);
        state.SetIterationTime(nlohmann::json::parse(*result).get<double>() / 1000.0);
    }
    bench::report_tail(state, "call_ms", per_call);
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
