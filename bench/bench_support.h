#pragma once
// What every benchmark program here shares: temporary folders that the program removes itself
// (on a normal exit, whatever ran), per-call tails, and the summary of paired measurements.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" char** environ;

namespace bench {

// The test command runs every benchmark once, on its smallest input (GLISSO_BENCH_SMOKE=1), so
// that a benchmark that stops building or crashes turns it red; the figures of such a run mean
// nothing. Read at registration, before main.
inline bool smoke_run() {
    static const bool on = [] {
        const char* value = std::getenv("GLISSO_BENCH_SMOKE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// `n` rounds, or one in a smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke_run() ? 1 : n; }
inline int repetitions(int n) { return smoke_run() ? 1 : n; }

// The input a benchmark measures, or its smallest one in a smoke run.
template <class T>
T input(T measured, T smallest) {
    return smoke_run() ? smallest : measured;
}

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object is destroyed. Keep one as a function-local static to share it across benchmarks: it is
// then fully built before anything can refer to it, and destroyed at exit.
class TempDir {
public:
    explicit TempDir(const std::string& stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The value below which `fraction` of the samples lie (nearest rank); 0 for no samples.
inline double quantile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

// Reports `<name>_p50`, `<name>_p99` and `<name>_max` of per-call samples.
inline void report_tail(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
    state.counters[name + "_p50"] = quantile(samples, 0.5);
    state.counters[name + "_p99"] = quantile(samples, 0.99);
    state.counters[name + "_max"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// Processor time (user and system) of this process so far, in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Paired rounds of ours and the reference, run alternately (the order flips every round so that
// neither side always finds the caches as the other left them). Reports both medians and
// `ratio`, the median of the per-round ratios ours / reference.
struct Pairs {
    std::vector<double> ours, reference;

    [[nodiscard]] bool reference_first() const { return ours.size() % 2 == 1; }
    void add(double ours_value, double reference_value) {
        ours.push_back(ours_value);
        reference.push_back(reference_value);
    }
    void report(benchmark::State& state, const std::string& ours_name, const std::string& reference_name) const {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(reference[i] > 0 ? ours[i] / reference[i] : 0);
        state.counters[ours_name] = quantile(ours, 0.5);
        state.counters[reference_name] = quantile(reference, 0.5);
        state.counters["ratio"] = quantile(ratios, 0.5);
    }
};

// Runs a reference program (looked up in PATH, argv, no shell) with its stdout on /dev/null; true
// when it exited 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process's resident memory, in MB.
inline double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace bench
