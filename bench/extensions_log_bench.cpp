// The library's log events: the cost of an event whose container is switched off (target: under
// 30 ns on every thread count) and of one delivered to the emulator's function (target: under
// 2 us), on 1, 4 and 8 threads, with a host function that does nothing. Reference: formatting a
// comparable line with snprintf alone.
//
// The figure that matters is `cpu_ns_per_event`: each thread's own CPU time divided by its own
// events, averaged over the threads. Wall time divided by every thread's events would hide lock
// contention behind the thread count.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dolphin/log.h"
#include "dolphin/logger.h"

namespace {

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }

void set_up_once() {
    static const bool done = [] {
        dolphin_logger::init(&no_op_host);
        dolphin_logger::register_container("GLISSO_EXT_ONLINE", 1, 1, 4);
        dolphin_logger::register_container("GLISSO_EXT_JUKEBOX", 2, 0, 4);
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 3, 1, 4);
        return true;
    }();
    (void)done;
}

double thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Runs `one_event` for every iteration and reports this thread's CPU per event.
template <class Fn>
void per_event_cpu(benchmark::State& state, Fn one_event) {
    std::uint64_t events = 0;
    const double start = thread_cpu_ns();
    for (auto _ : state) {
        one_event();
        ++events;
    }
    const double used = thread_cpu_ns() - start;
    state.counters["cpu_ns_per_event"] =
        benchmark::Counter(events ? used / static_cast<double>(events) : 0.0, benchmark::Counter::kAvgThreads);
}

const std::string kHash = "d41d8cd98f00b204e9800998ecf8427e";

void BM_EventToDisabledContainer(benchmark::State& state) {
    set_up_once();
    std::uint64_t n = 0;
    per_event_cpu(state, [&] {
        logging::info(logging::GLISSO_EXT_JUKEBOX, "Loaded ISO MD5 hash from cache",
                      logging::field("iso_md5_hash", kHash), logging::field("n", ++n));
    });
}
BENCHMARK(BM_EventToDisabledContainer)->Threads(1)->Threads(4)->Threads(8);

void BM_EventToEnabledContainer(benchmark::State& state) {
    set_up_once();
    std::uint64_t n = 0;
    per_event_cpu(state, [&] {
        logging::info(logging::GLISSO_EXT_ONLINE, "Loaded ISO MD5 hash from cache",
                      logging::field("iso_md5_hash", kHash), logging::field("n", ++n));
    });
}
BENCHMARK(BM_EventToEnabledContainer)->Threads(1)->Threads(4)->Threads(8);

void BM_Reference_SnprintfOfTheLine(benchmark::State& state) {
    std::uint64_t n = 0;
    char line[256];
    per_event_cpu(state, [&] {
        std::snprintf(line, sizeof line, "%02d:%02d:%d %s:%d %s[%s]: message=%s iso_md5_hash=\"%s\" n=%llu \n", 3, 7, 4,
                      "game-reporter/iso_md5_hasher.cpp", 41, "INFO", "GLISSO_EXT_ONLINE",
                      "Loaded ISO MD5 hash from cache", kHash.c_str(), static_cast<unsigned long long>(++n));
        benchmark::DoNotOptimize(line);
    });
}
BENCHMARK(BM_Reference_SnprintfOfTheLine)->Threads(1)->Threads(4)->Threads(8);

}  // namespace
