// The practice run's output readers against `cat`.
//
// Throughput: a child prints 10^6 lines of 80 bytes (`cat` of a prepared file, so the producer
// costs the same in both runs). The reference is a second `cat` copying that stream from a pipe
// into a file; ours is the stdout reader (read_child_output with the application handle, so every
// line is also checked for a status) storing the lines in pelko.log and in the ring of the last
// 40 lines. Counters: ratio_to_cat (ours / cat, wall time; the target is at most 1.5) and
// rss_growth_MiB (the largest growth of the process's resident memory during a run: it must stay
// flat, whatever the amount of output).
//
// Latency: a "STATUS " line written into the pipe until its practice-status event is recorded;
// the target is under 10 ms.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "launcher/shell/headless.h"
#include "launcher/src/practice/practice_done.h"
#include "launcher/src/practice/practice_output.h"
#include "launcher/src/practice/practice_reader.h"
#include "launcher/src/practice/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr int kLineBytes = 80;  // line feed included

fs::path bench_dir() { return fs::temp_directory_path() / ("practice-reader-bench-" + std::to_string(::getpid())); }
fs::path source_file() { return bench_dir() / "stream.txt"; }
fs::path target_file() { return bench_dir() / "out.log"; }

void prepare(const benchmark::State&) {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    std::ofstream out(source_file(), std::ios::binary);
    std::string line(kLineBytes, ' ');
    for (int i = 0; i < kLines; ++i) {
        // Varied text of the kind Pelko prints; no "STATUS " lines, so no events.
        std::string head = "frame " + std::to_string(i) + " action=shield stick=(0.31,-0.92) ";
        line.replace(0, head.size(), head);
        for (std::size_t k = head.size(); k < kLineBytes - 1; ++k) line[k] = static_cast<char>('a' + (i + k) % 26);
        line[kLineBytes - 1] = '\n';
        out << line;
    }
}

void cleanup(const benchmark::State&) { fs::remove_all(bench_dir()); }

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident memory while it exists; peak_growth() is the largest rise seen.
class RssSampler {
public:
    RssSampler() : base_(resident_kib()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                long now = resident_kib();
                if (now > peak_.load()) peak_.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    [[nodiscard]] double peak_growth_mib() const { return static_cast<double>(peak_.load() - base_) / 1024.0; }

private:
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

launcher::Child start_cat(launcher::Stdio out) {
    launcher::SpawnOptions options;
    options.program = "/bin/cat";
    options.args = {source_file().string()};
    options.stdin_mode = launcher::Stdio::Null;
    options.stdout_mode = out;
    auto child = launcher::spawn_process(options);
    if (!child) std::abort();
    return std::move(*child);
}

double run_cat_reference() {
    // cat src | cat > dst, the second cat being the reference consumer.
    launcher::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "cat \"$0\" | cat > \"$1\"", source_file().string(), target_file().string()};
    auto begin = Clock::now();
    auto child = launcher::spawn_process(options);
    if (!child || !child->wait()) std::abort();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double run_readers(const shell::AppHandle& app) {
    auto begin = Clock::now();
    auto child = start_cat(launcher::Stdio::Pipe);
    auto log = launcher::Fd::open(target_file(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!log) std::abort();
    // No cap: the whole stream is written, as cat writes it.
    auto output = std::make_shared<launcher::PracticeOutput>(std::move(*log), UINT64_MAX);
    auto channel = launcher::make_reader_done_channel();
    launcher::read_child_output(std::move(*child.take_stdout()), output, app, std::move(channel.first));
    if (!child.wait()) std::abort();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

void BM_ReadersAgainstCat(benchmark::State& state) {
    shell::HeadlessApp app;
    double ours = 0, cat = 0, rss = 0;
    for (auto _ : state) {
        cat += run_cat_reference();
        RssSampler sampler;
        double t = run_readers(app.handle());
        ours += t;
        rss = std::max(rss, sampler.peak_growth_mib());
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLines) * kLineBytes);
    state.counters["cat_s"] = cat / static_cast<double>(state.iterations());
    state.counters["ratio_to_cat"] = ours / cat;
    state.counters["rss_growth_MiB"] = rss;
}
BENCHMARK(BM_ReadersAgainstCat)->Setup(prepare)->Teardown(cleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatusLineToEvent(benchmark::State& state) {
    shell::HeadlessApp app;
    auto pipe = launcher::make_pipe();
    auto log = launcher::Fd::open("/dev/null", O_WRONLY);
    if (!pipe || !log) std::abort();
    auto output = std::make_shared<launcher::PracticeOutput>(std::move(*log));
    auto channel = launcher::make_reader_done_channel();
    launcher::spawn_output_reader(std::move(pipe->read_end), output, app.handle(), std::move(channel.first));
    double worst = 0;
    std::size_t seen = 0;
    for (auto _ : state) {
        const std::string line = "STATUS tick-" + std::to_string(seen) + "\n";
        auto begin = Clock::now();
        if (!common::write_all(pipe->write_end.get(), line)) std::abort();
        const std::size_t want = ++seen;
        if (!app.wait_until([want](const auto& deliveries) { return deliveries.size() >= want; },
                            std::chrono::seconds(5)))
            state.SkipWithError("no event");
        double t = std::chrono::duration<double>(Clock::now() - begin).count();
        worst = std::max(worst, t);
        state.SetIterationTime(t);
    }
    state.counters["worst_ms"] = worst * 1000;
    pipe->write_end.reset();  // the reader ends
    (void)channel.second.wait_for(std::chrono::seconds(5));
}
BENCHMARK(BM_StatusLineToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
