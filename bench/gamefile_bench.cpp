// Game files through the exported interface, as the emulator calls it: glsrx_gamefile_resolve and
// glsrx_gamefile_free of the library loaded with dlopen, nothing else. Game files of 0.3, 2, 4 and
// 10 MB with one link to a small disc file, and a small game file whose link copies two thirds of
// a 10 MB disc file. For each: the first call of the process's first round and the warm median of
// the calls after it, in time and in fresh pages (minor faults of the calling thread); on one
// thread, and with a second thread that resolved a 12 MB file before and idles. And the memory
// eight threads leave resident while they idle after a 12.5 MB and a 4.2 MB file each.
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "ffi/glisso_extensions.h"
#include "hsd/testing/archive_builder.h"

namespace {

using hsd::testing::ArchiveBuilder;

struct Exports {
    decltype(&::glsrx_gamefile_resolve) resolve = nullptr;
    decltype(&::glsrx_gamefile_free) free = nullptr;
};

const Exports& exports() {
    static const Exports loaded = [] {
        const char* path = std::getenv("GLISSO_EXTENSIONS_LIBRARY");
        if (path == nullptr || *path == '\0') path = GLISSO_EXTENSIONS_PATH;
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

// `count` structs of 100 bytes, each pointing at the next, varied bytes; roots "all" at the first
// and "third" a third of the way in; a reference to `link` at the first struct's field 4 when given.
std::vector<std::uint8_t> chain(std::size_t count, const std::string& link) {
    constexpr std::size_t kSize = 100;
    ArchiveBuilder b;
    b.data.resize(count * kSize);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::uint32_t>(i * kSize);
        for (std::size_t k = 8; k < kSize; ++k) b.data[at + k] = static_cast<std::uint8_t>(i * 31 + k);
        if (i + 1 < count) b.pointer(at, at + static_cast<std::uint32_t>(kSize));
    }
    b.root(0, "all");
    b.root(static_cast<std::uint32_t>(count / 3 * kSize), "third");
    if (!link.empty()) b.reference(link, {4});
    return b.build();
}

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
    constexpr std::size_t kPerMB = 10'000;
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
    ->Iterations(16);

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
BENCHMARK(BM_IdleThreadsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
