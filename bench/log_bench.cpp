// log_line against the floor it is held to: a raw write(2) loop of the same bytes to a file
// opened the same way, from 1 and 8 threads. The log takes a lock, reads the clock and formats
// the line; the raw loop only writes. Each round runs both sides, in alternating order, each
// with a fresh file; every run writes well under the log's 2 MiB limit, so every call really
// writes. `ratio` is the median of the rounds' log / raw wall times.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "launcher/src/app/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerThread = 2000;  // 8 threads x 2000 lines x 91 bytes < 2 MiB
const std::string kMessage(64, 'm');   // a typical line: 91 bytes with timestamp and level

// Seconds for `threads` threads to run `body` each, started together.
template <class Body>
double on_threads(int threads, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            body();
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto begin = Clock::now();
    go = true;
    for (auto& t : pool) t.join();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double log_run(const fs::path& dir, int threads) {
    if (!launcher::install_log(dir)) std::abort();
    const double seconds = on_threads(threads, [] {
        for (int i = 0; i < kLinesPerThread; ++i) launcher::log_info(kMessage);
    });
    launcher::reset_log_for_testing();
    return seconds;
}

double raw_run(const fs::path& dir, int threads) {
    const int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    const std::string line = launcher::utc_timestamp(launcher::filetime_now()) + " INFO " + kMessage + "\n";
    const double seconds = on_threads(threads, [&] {
        for (int i = 0; i < kLinesPerThread; ++i)
            if (::write(fd, line.data(), line.size()) < 0) std::abort();
    });
    ::close(fd);
    return seconds;
}

void BM_LogLineAgainstRawWrite(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bench::TempDir dir("log-bench");
    bench::Pairs pairs;
    for (auto _ : state) {
        double raw = pairs.reference_first() ? raw_run(dir.path(), threads) : 0;
        const double ours = log_run(dir.path(), threads);
        if (!pairs.reference_first()) raw = raw_run(dir.path(), threads);
        state.SetIterationTime(ours);
        pairs.add(ours * 1e9 / (threads * kLinesPerThread), raw * 1e9 / (threads * kLinesPerThread));
    }
    pairs.report(state, "log_ns_per_line", "raw_ns_per_line");
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
}
BENCHMARK(BM_LogLineAgainstRawWrite)->Arg(1)->Arg(8)->Iterations(bench::iterations(31))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
