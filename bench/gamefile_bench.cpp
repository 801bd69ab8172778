// Game files through the exported interface, as the emulator calls it: glsrx_gamefile_resolve and
// glsrx_gamefile_free of the library loaded with dlopen, nothing else. Game files of 0.3, 2, 4 and
// 10 MB with one link to a small disc file, and a small game file whose link copies two thirds of
// a 10 MB disc file. For each: the first call of the process's first round and the warm median of
// the calls after it, in time and in fresh pages (minor faults of the calling thread); on one
// thread, and with a second thread that resolved a 12 MB file before and idles. And the memory
// eight threads leave resident while they idle after a 12.5 MB and a 4.2 MB file each.
//
// BM_Host runs each shape in gamefile_host, a process that does nothing but call the two exports:
// this program's own vectors of megabytes (freed, they raise glibc's thresholds for the whole
// process) would hide what the library does to a host's heap. Its shapes: a 0.3 MB game file; a
// 2 MB, a 4.2 MB and a 0.3 MB file while another thread resolves a 30, 12.5 and 30 MB file in
// turns with it; a link to a whole 10 MB disc file (100,000 structs) after another thread
// resolved 12.5 MB, and alone; 10 and 30 MB files alone; and the memory of eight idle threads.
//
// The library is the build's own, or the one named by GLISSO_EXTENSIONS_LIBRARY: the same program
// times another build of the library side by side with this one. Each benchmark runs in a process
// of its own (--benchmark_filter), so that its first call is the process's first.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/gamefile_host/run_host.h"
#include "ffi/glisso_extensions.h"
#include "hsd/testing/archive_builder.h"

namespace {

using hsd::testing::ArchiveBuilder;

struct Exports {
    decltype(&::glsrx_gamefile_resolve) resolve = nullptr;
    decltype(&::glsrx_gamefile_free) free = nullptr;
};

const char* library_path() {
    const char* path = std::getenv("GLISSO_EXTENSIONS_LIBRARY");
    return path == nullptr || *path == '\0' ? GLISSO_EXTENSIONS_PATH : path;
}

const Exports& exports() {
    static const Exports loaded = [] {
        const char* path = library_path();
        void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
            std::abort();
        }
        Exports e;
        e.resolve = reinterpret_cast<decltype(e.resolve)>(::dlsym(handle, "glsrx_gamefile_resolve"));
        e.free = reinterpret_cast<decltype(e.free)>(::dlsym(handle, "glsrx_gamefile_free"));
        if (e.resolve == nullptr || e.free == nullptr) std::abort();
        std::fprintf(stderr, "library: %s\n", path);
        return e;
    }();
    return loaded;
}

using Disc = std::map<std::string, std::vector<std::uint8_t>>;

std::uint8_t read_disc(void* context, const char* name, const std::uint8_t** data, std::size_t* len) {
    const auto& disc = *static_cast<const Disc*>(context);
    const auto it = disc.find(name);
    if (it == disc.end()) return 0;
    *data = it->second.data();
    *len = it->second.size();
    return 1;
}

std::vector<std::uint8_t> chain(std::size_t count, const std::string& link) { return hsd::testing::chain_of_structs(count, link); }

struct Case {
    std::vector<std::uint8_t> game;
    Disc disc;
};

// Arg 0..3: a game file of 0.3, 2, 4 or 10 MB linking a 1 KB disc file; 4: a 1 KB game file linking
// two thirds of a 10 MB disc file.
const Case& case_of(std::int64_t which) {
    static std::map<std::int64_t, Case> cases;
    auto& c = cases[which];
    if (!c.game.empty()) return c;
    const std::size_t kPerMB = bench::input<std::size_t>(10'000, 100);
    const std::size_t game_structs[] = {3'000, 2 * kPerMB, 4 * kPerMB, 10 * kPerMB, 10};
    if (which < 4) {
        c.game = chain(game_structs[which], "gls:small.dat:all/");
        c.disc["small.dat"] = chain(10, "");
    } else {
        c.game = chain(10, "gls:big.dat:third/");
        c.disc["big.dat"] = chain(10 * kPerMB, "");
    }
    return c;
}

long thread_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

double resolve_and_free(const Case& c, bool& right) {
    const auto& lib = exports();
    const auto begin = std::chrono::steady_clock::now();
    const GameFileResult result = lib.resolve("game.dat", c.game.data(), c.game.size(), const_cast<Disc*>(&c.disc), &read_disc);
    right = result.status == 0 && result.len > c.game.size();
    lib.free(result);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Arg 1 of the second range: a thread resolves the 12 MB file first and idles while these calls run.
void BM_GameFileResolveAndFree(benchmark::State& state) {
    const Case& c = case_of(state.range(0));
    const bool other_thread = state.range(1) == 1;
    std::latch idle(1);
    std::latch done(1);
    std::thread holder;
    if (other_thread) {
        holder = std::thread([&] {
            static const Case twelve{chain(12 * 10'000, "gls:small.dat:all/"), {{"small.dat", chain(10, "")}}};
            bool right = false;
            resolve_and_free(twelve, right);
            idle.count_down();
            done.wait();
        });
        idle.wait();
    }
    std::vector<double> ms;
    std::vector<double> faults;
    bool all_right = true;
    for (auto _ : state) {
        bool right = false;
        const long before = thread_minor_faults();
        const double took = resolve_and_free(c, right);
        faults.push_back(static_cast<double>(thread_minor_faults() - before));
        ms.push_back(took);
        all_right = all_right && right;
        state.SetIterationTime(took / 1000);
    }
    if (other_thread) {
        done.count_down();
        holder.join();
    }
    if (!all_right) state.SkipWithError("a call did not link");
    state.counters["first_ms"] = ms.front();
    state.counters["first_faults"] = faults.front();
    const std::vector<double> warm_ms(ms.begin() + 1, ms.end());
    const std::vector<double> warm_faults(faults.begin() + 1, faults.end());
    state.counters["warm_ms"] = bench::quantile(warm_ms, 0.5);
    state.counters["warm_faults"] = bench::quantile(warm_faults, 0.5);
    state.counters["warm_max_faults"] = bench::quantile(warm_faults, 1.0);
    state.counters["MB"] = static_cast<double>(c.game.size() + (state.range(0) == 4 ? c.disc.begin()->second.size() : 0)) / 1e6;
}
BENCHMARK(BM_GameFileResolveAndFree)
    ->ArgNames({"file", "other_thread"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::iterations(16));

// Eight threads each resolve and free a 12.5 MB and then a 4.2 MB game file with a link, and idle.
// The process's resident memory before (`rss_before_MB`), while they idle (`rss_idle_MB`), the same
// after malloc_trim (`rss_idle_trimmed_MB`), and once they ended (`rss_after_MB`), each after
// malloc_trim but the idle one; `right` counts the calls that linked.
void BM_IdleThreadsMemory(benchmark::State& state) {
    constexpr int kThreads = 8;
    const Disc disc{{"small.dat", chain(10, "")}};
    const Case large{chain(125'000, "gls:small.dat:all/"), disc};
    const Case small{chain(42'000, "gls:small.dat:all/"), disc};
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = bench::resident_mb();
        std::latch resolved(kThreads);
        std::latch release(1);
        std::atomic<int> right{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                bool large_right = false;
                bool small_right = false;
                resolve_and_free(large, large_right);
                resolve_and_free(small, small_right);
                right += static_cast<int>(large_right) + static_cast<int>(small_right);
                resolved.count_down();
                release.wait();
            });
        resolved.wait();
        const double idle = bench::resident_mb();
        ::malloc_trim(0);
        const double idle_trimmed = bench::resident_mb();
        release.count_down();
        for (auto& thread : threads) thread.join();
        ::malloc_trim(0);
        state.counters["rss_before_MB"] = before;
        state.counters["rss_idle_MB"] = idle;
        state.counters["rss_idle_trimmed_MB"] = idle_trimmed;
        state.counters["rss_after_MB"] = bench::resident_mb();
        state.counters["right"] = right.load();
    }
}
BENCHMARK(BM_IdleThreadsMemory)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(1));

// The host's files, written once: g<MB>.dat of that many MB linking small.dat, link.dat linking the
// whole of big.dat (10 MB, 100,000 structs).
std::string host_files() {
    static bench::TempDir folder("gamefile-host");
    static const bool written = [] {
        const auto write = [](const std::string& name, const std::vector<std::uint8_t>& bytes) {
            std::ofstream(folder.path() / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        write("small.dat", chain(10, ""));
        write("big.dat", chain(100'000, ""));
        write("link.dat", chain(10, "gls:big.dat:all/"));
        const std::pair<const char*, std::size_t> games[] = {{"0.3", 3'000},   {"2", 20'000},   {"4.2", 42'000},
                                                             {"10", 100'000}, {"12.5", 125'000}, {"30", 300'000}};
        for (const auto& [mb, structs] : games) write(std::string("g") + mb + ".dat", chain(structs, "gls:small.dat:all/"));
        return true;
    }();
    (void)written;
    return folder.path().string();
}

// Runs gamefile_host on one shape; its "key=value" lines become counters.
void BM_Host(benchmark::State& state, const char* shape) {
    for (auto _ : state) {
        const std::optional<std::string> text = gamefile_host::run_host({library_path(), host_files(), shape, "16"});
        if (!text) {
            state.SkipWithError("gamefile_host failed");
            return;
        }
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) state.counters[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
        }
        if (state.counters["right"] != state.counters["calls"]) state.SkipWithError("a call did not link");
    }
}
BENCHMARK_CAPTURE(BM_Host, 0.3MB, "0.3MB")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 2MB_other_30MB_in_turns, "2MB_other_30MB_in_turns")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 4.2MB_other_12.5MB_in_turns, "4.2MB_other_12.5MB_in_turns")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 0.3MB_other_30MB_in_turns, "0.3MB_other_30MB_in_turns")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 10MB_disc_link_after_12.5MB_on_another_thread, "10MB_disc_link_after_12.5MB_on_another_thread")
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 10MB_disc_link, "10MB_disc_link")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 10MB, "10MB")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, 30MB, "30MB")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Host, idle8, "idle8")->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);

}  // namespace
