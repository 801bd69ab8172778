// The web-view shell's speed, with the real WebKitGTK on a private X server:
// - start of the launcher process to the page's first get_state, alternating with a bare WebKitGTK
//   window (bench/baseline/bare_webkit_window.cpp, a program of its own) that loads a static page
//   from a custom scheme and posts one message; `ratio` is the median of the paired ratios;
// - the page-call round trip, per call (p50, p99 and the worst of 5000 calls);
// - channel messages a second reaching the page;
// - the first paint of the launcher's home screen, its own page with the launcher's commands
//   answering, alternating with a one-button reference page in the same shell; cold (each load
//   in a new shell, so a new web process) and warm (reloads); `added_ms` is the median of the
//   paired differences.
// Run from a release build: build/<dir>/bench/shell_bench

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bench/bench_support.h"
#include "launcher/shell/app.h"
#include "launcher/shell/assets.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/app/startup.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/gui_leak_suppressions.h"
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
BENCHMARK(BM_StartToFirstGetState)->UseManualTime()->Iterations(bench::iterations(10))->Unit(benchmark::kMillisecond);

// The page's clock is coarse, so each call is timed here: the page awaits every call before it
// makes the next, so the time between two arrivals of its calls is one whole round trip (answer to
// the page, the page's turn, the next call back).
std::vector<double> g_arrivals_ms;

// How long a measured script may run in the page: it only ends a hang.
constexpr std::chrono::minutes kPageBound{10};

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
        // A slow machine (the sanitizer build's smoke run) may take minutes to load the page.
        for (int i = 0; i < 12000; ++i) {
            auto ready = held->evaluate("main", "return window.bridgeLoaded === true;", kPageBound);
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
            return performance.now() - t;)", kPageBound);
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
BENCHMARK(BM_PageCallRoundTrip)->UseManualTime()->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

void BM_ChannelMessagesToThePage(benchmark::State& state) {
    auto& app = bench_app();
    const int count = 20000;
    double total_seconds = 0;
    for (auto _ : state) {
        auto result = app.evaluate("main", "let n = 0; const t = performance.now();"
                                           "await testApi.invoke(\"stream\", {count: " + std::to_string(count) +
                                               ", onEvent: testApi.channel(() => n++)});"
                                               "return [n, performance.now() - t];",
                                           kPageBound);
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
BENCHMARK(BM_ChannelMessagesToThePage)->UseManualTime()->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

// The moment the Play button has been painted, found the same way on both sides of the
// comparison (WebKit has no element timing to ask): a script that runs before the page's own
// watches for the button to join the document; the frame that holds it starts with the next
// animation frame callback and is painted when that frame's rendering update ends, before the
// next task runs, which records the time since navigation started.
constexpr std::string_view paint_probe = R"js((() => {
  const painted = () => requestAnimationFrame(() => {
    const after = new MessageChannel();
    after.port1.onmessage = () => { window.__homePaintedAt = performance.now(); };
    after.port2.postMessage(null);
  });
  new MutationObserver((_, observer) => {
    if (document.querySelector('[elementtiming="play"]')) {
      observer.disconnect();
      painted();
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
})();
)js";

// A page's files with the probe added to its document, ahead of the page's own script.
class ProbedAssets : public shell::AssetSource {
public:
    explicit ProbedAssets(std::shared_ptr<const shell::AssetSource> page) : page_(std::move(page)) {}

    std::optional<std::string> get(std::string_view path) const override {
        if (path == "/paint-probe.js") return std::string(paint_probe);
        auto file = page_->get(path);
        if (file && path == "/index.html") {
            const auto head = file->find("<head>");
            if (head != std::string::npos) file->insert(head + 6, R"(<script src="/paint-probe.js"></script>)");
        }
        return file;
    }
    std::vector<std::string> script_hashes(std::string_view path) const override { return page_->script_hashes(path); }

private:
    std::shared_ptr<const shell::AssetSource> page_;
};

// The reference: one script that adds a button as soon as it runs.
class ReferenceAssets : public shell::AssetSource {
public:
    std::optional<std::string> get(std::string_view path) const override {
        if (path == "/index.html")
            return R"(<!doctype html><html><head><meta charset="utf-8">)"
                   R"(<script type="module" src="/assets/index-ref.js"></script></head>)"
                   R"(<body><div id="root"></div></body></html>)";
        if (path == "/assets/index-ref.js")
            return "const b = document.createElement('button'); b.className = 'play-button';"
                   "b.setAttribute('elementtiming', 'play'); b.textContent = 'Play';"
                   "document.getElementById('root').append(b);";
        return std::nullopt;
    }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
};

// A launcher whose player can play at once: the emulator and the opponent installed (stand-in
// files) and a disc image chosen, so its page opens on the home screen. Each shell gets a data
// folder of its own: the launcher's set-up takes the folder's single-instance lock for as long as
// the process lives, and a second shell on the same folder would hand over to the first and end
// the process.
void make_launcher_home(const fs::path& data_home) {
    const fs::path app_dir = data_home / "tandro-hq";
    for (const fs::path& file : {launcher::dolphin_exe_path(app_dir), launcher::pelko_python_path(app_dir)}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "stand-in";
    }
    std::ofstream(app_dir / "launcher.json") << R"({"isoPath": "/games/melee.iso", "language": "en"})";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
}

// The launcher's shell (its context, setup and commands) with `page` in its window.
std::optional<shell::App> paint_app(bool launcher_page, const fs::path& data_dir) {
    make_launcher_home(data_dir / "home");
    shell::Context context = launcher::generate_context();
    // SHELL_BENCH_PAGE names another build of the page (its folder) to measure in place of the
    // launcher's own, for trying a change without rebuilding the launcher.
    std::shared_ptr<const shell::AssetSource> page = context.assets;
    if (const char* folder = std::getenv("SHELL_BENCH_PAGE")) page = std::make_shared<testing_shell::DirAssets>(folder);
    context.assets = std::make_shared<ProbedAssets>(launcher_page ? page : std::make_shared<ReferenceAssets>());
    context.data_dir = data_dir;
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
    builder.setup(launcher::setup).invoke_handler(launcher::command_handler());
    auto built = builder.build(std::move(context));
    if (!built) return std::nullopt;
    built->start();
    return std::move(*built);
}

// The probe's time of the current document once it has one, as [time origin, paint time]; the
// time origin tells a reloaded document from the one before.
std::optional<std::pair<double, double>> painted(shell::App& app, double not_origin) {
    std::optional<std::pair<double, double>> found;
    app.pump_until([&] {
        auto value = app.evaluate("main", "return [performance.timeOrigin, window.__homePaintedAt ?? null];");
        if (value) {
            const auto json = nlohmann::json::parse(*value, nullptr, false);
            if (json.is_array() && json[1].is_number() && json[0].get<double>() != not_origin)
                found.emplace(json[0].get<double>(), json[1].get<double>());
        }
        if (!found) app.pump_until([] { return false; }, std::chrono::milliseconds(10));
        return found.has_value();
    }, std::chrono::seconds(60));
    return found;
}

void report_added(benchmark::State& state, const bench::Pairs& pairs) {
    pairs.report(state, "page_ms", "reference_ms");
    std::vector<double> added;
    for (std::size_t i = 0; i < pairs.ours.size(); ++i) added.push_back(pairs.ours[i] - pairs.reference[i]);
    state.counters["added_ms"] = bench::quantile(added, 0.5);
}

void BM_HomeFirstPaintCold(benchmark::State& state) {
    if (!testing_shell::use_private_display()) {
        state.SkipWithError("no X server");
        return;
    }
    const bench::TempDir data("shell-bench-paint");
    // Each load in a new shell: a new web process, as when the launcher starts.
    auto load = [&](bool launcher_page) -> double {
        fs::remove_all(data.path() / "webview");
        auto app = paint_app(launcher_page, data / "webview");
        if (!app) return -1;
        const auto at = painted(*app, 0);
        return at ? at->second : -1;
    };
    (void)load(true);  // the first start also warms the machine's file caches; not counted
    (void)load(false);
    bench::Pairs pairs;
    for (auto _ : state) {
        const bool reference_first = pairs.reference_first();
        const double first = load(!reference_first);
        const double second = load(reference_first);
        if (first < 0 || second < 0) {
            state.SkipWithError("a page did not paint its button");
            return;
        }
        const double page = reference_first ? second : first;
        const double reference = reference_first ? first : second;
        state.SetIterationTime(page / 1000);
        pairs.add(page, reference);
    }
    report_added(state, pairs);
}
BENCHMARK(BM_HomeFirstPaintCold)->UseManualTime()->Iterations(bench::iterations(9))->Unit(benchmark::kMillisecond);

void BM_HomeFirstPaintWarm(benchmark::State& state) {
    if (!testing_shell::use_private_display()) {
        state.SkipWithError("no X server");
        return;
    }
    const bench::TempDir data("shell-bench-paint");
    auto page_app = paint_app(true, data / "page");
    auto reference_app = paint_app(false, data / "reference");
    if (!page_app || !reference_app) {
        state.SkipWithError("no shell");
        return;
    }
    std::optional<std::pair<double, double>> last[2] = {painted(*page_app, 0), painted(*reference_app, 0)};
    // Reloads of the open page in its running web process.
    auto reload = [&](int side) -> double {
        shell::App& app = side == 0 ? *page_app : *reference_app;
        if (!last[side] || !app.evaluate("main", "setTimeout(() => location.reload()); return 0;")) return -1;
        last[side] = painted(app, last[side]->first);
        return last[side] ? last[side]->second : -1;
    };
    bench::Pairs pairs;
    for (auto _ : state) {
        const int first = pairs.reference_first() ? 1 : 0;
        const double a = reload(first);
        const double b = reload(1 - first);
        if (a < 0 || b < 0) {
            state.SkipWithError("a page did not paint its button");
            return;
        }
        const double page = first == 0 ? a : b;
        const double reference = first == 0 ? b : a;
        state.SetIterationTime(page / 1000);
        pairs.add(page, reference);
    }
    report_added(state, pairs);
}
BENCHMARK(BM_HomeFirstPaintWarm)->UseManualTime()->Iterations(bench::iterations(9))->Unit(benchmark::kMillisecond);

}  // namespace
