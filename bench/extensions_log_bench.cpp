// The library's log events: the cost of an event whose container is disabled (target: under
// 100 ns) and of one delivered to the emulator's function (target: under 2 us), on 1 and 4
// threads, with a host function that does nothing. Reference: formatting a comparable line with
// snprintf alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>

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

void BM_EventToDisabledContainer(benchmark::State& state) {
    set_up_once();
    std::uint64_t n = 0;
    const std::string hash = "d41d8cd98f00b204e9800998ecf8427e";
    for (auto _ : state) {
        logging::info(logging::GLISSO_EXT_JUKEBOX, "Loaded ISO MD5 hash from cache", logging::field("iso_md5_hash", hash),
                      logging::field("n", ++n));
    }
}
BENCHMARK(BM_EventToDisabledContainer)->Threads(1)->Threads(4)->UseRealTime();

void BM_EventToEnabledContainer(benchmark::State& state) {
    set_up_once();
    std::uint64_t n = 0;
    const std::string hash = "d41d8cd98f00b204e9800998ecf8427e";
    for (auto _ : state) {
        logging::info(logging::GLISSO_EXT_ONLINE, "Loaded ISO MD5 hash from cache", logging::field("iso_md5_hash", hash),
                      logging::field("n", ++n));
    }
}
BENCHMARK(BM_EventToEnabledContainer)->Threads(1)->Threads(4)->UseRealTime();

void BM_Reference_SnprintfOfTheLine(benchmark::State& state) {
    std::uint64_t n = 0;
    char line[256];
    for (auto _ : state) {
        std::snprintf(line, sizeof line,
                      "%02d:%02d:%d %s:%d %s[%s]: message=%s iso_md5_hash=\"%s\" n=%llu \n", 3, 7, 4,
                      "game-reporter/iso_md5_hasher.cpp", 41, "INFO", "GLISSO_EXT_ONLINE",
                      "Loaded ISO MD5 hash from cache", "d41d8cd98f00b204e9800998ecf8427e",
                      static_cast<unsigned long long>(++n));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_Reference_SnprintfOfTheLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
