// log_line against the floor it is held to: a raw write(2) loop of the same bytes to a file
// opened the same way, from 1 and 8 threads. The log takes a lock, reads the clock and formats
// the line; the raw loop only writes. Each run writes well under the log's 2 MiB limit, so every
// call really writes.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "launcher/src/app/log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerThread = 2000;  // 8 threads x 2000 lines x 91 bytes < 2 MiB
const std::string kMessage(64, 'm');   // a typical line: 91 bytes with timestamp and level

fs::path bench_dir() { return fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid())); }

int g_raw_fd = -1;
std::string g_raw_line;

void install(const benchmark::State&) {
    fs::remove_all(bench_dir());
    if (!launcher::install_log(bench_dir())) std::abort();
}

void uninstall(const benchmark::State&) {
    launcher::reset_log_for_testing();
    fs::remove_all(bench_dir());
}

void open_raw(const benchmark::State&) {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    g_raw_fd = ::open((bench_dir() / "raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (g_raw_fd < 0) std::abort();
    g_raw_line = launcher::utc_timestamp(launcher::filetime_now()) + " INFO " + kMessage + "\n";
}

void close_raw(const benchmark::State&) {
    ::close(g_raw_fd);
    fs::remove_all(bench_dir());
}

void BM_LogLine(benchmark::State& state) {
    for (auto _ : state) launcher::log_info(kMessage);
    state.SetBytesProcessed(state.iterations() * 91);
}

void BM_RawWrite(benchmark::State& state) {
    for (auto _ : state) {
        if (::write(g_raw_fd, g_raw_line.data(), g_raw_line.size()) < 0) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_raw_line.size()));
}

}  // namespace

BENCHMARK(BM_LogLine)->Setup(install)->Teardown(uninstall)->Iterations(kLinesPerThread)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_RawWrite)->Setup(open_raw)->Teardown(close_raw)->Iterations(kLinesPerThread)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
