// The practice run's output readers against `cat`.
//
// Throughput: a child prints 10^6 lines of 80 bytes (`cat` of a prepared file, so the producer
// costs the same in both runs). The reference is a second `cat` copying that stream from a pipe
// into a file; ours is the stdout reader (read_child_output with the application handle, so every
// line is also checked for a status) storing the lines in pelko.log and in the ring of the last
// 40 lines. The two run alternately. Counters: ratio (the median of the rounds' ours / cat, wall
// time; the target is at most 1.5) and rss_growth_MiB (the largest growth of the process's
// resident memory during a run: it must stay flat, whatever the amount of output).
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
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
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

const fs::path& bench_dir() {
    static const bench::TempDir dir("practice-reader-bench");  // removed at exit
    return dir.path();
}
fs::path source_file() { return bench_dir() / "stream.txt"; }
fs::path target_file() { return bench_dir() / "out.log"; }

void prepare(const benchmark::State&) {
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

void cleanup(const benchmark::State&) {
    fs::remove(source_file());
    fs::remove(target_file());
}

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

// Each iteration is one round: the reference and the readers, in alternating order.
void BM_ReadersAgainstCat(benchmark::State& state) {
    shell::HeadlessApp app;
    double rss = 0;
    bench::Pairs pairs;
    for (auto _ : state) {
        double cat = pairs.reference_first() ? run_cat_reference() : 0;
        double t = 0;
        {
            RssSampler sampler;
            t = run_readers(app.handle());
            rss = std::max(rss, sampler.peak_growth_mib());
        }
        if (!pairs.reference_first()) cat = run_cat_reference();
        state.SetIterationTime(t);
        pairs.add(t * 1000, cat * 1000);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLines) * kLineBytes);
    pairs.report(state, "readers_ms", "cat_ms");
    state.counters["rss_growth_MiB"] = rss;
}
BENCHMARK(BM_ReadersAgainstCat)->Setup(prepare)->Teardown(cleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(9));

void BM_StatusLineToEvent(benchmark::State& state) {
    shell::HeadlessApp app;
    auto pipe = launcher::make_pipe();
    auto log = launcher::Fd::open("/dev/null", O_WRONLY);
    if (!pipe || !log) std::abort();
    auto output = std::make_shared<launcher::PracticeOutput>(std::move(*log));
    auto channel = launcher::make_reader_done_channel();
    launcher::spawn_output_reader(std::move(pipe->read_end), output, app.handle(), std::move(channel.first));
    std::vector<double> per_line_ms;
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
        per_line_ms.push_back(t * 1000);
        state.SetIterationTime(t);
    }
    bench::report_tail(state, "event_ms", per_line_ms);
    pipe->write_end.reset();  // the reader ends
    (void)channel.second.wait_for(std::chrono::seconds(5));
}
BENCHMARK(BM_StatusLineToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::iterations(1000));

}  // namespace
