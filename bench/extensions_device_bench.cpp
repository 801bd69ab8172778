// Creating and destroying the EXI device through the exported interface of the loaded library
// (target: under 50 ms together when no disc image is hashed), in rounds alternating with its
// physical limit: the device starts four threads (the game reporter's three and the user-file
// watcher) and joins them when destroyed, so the reference starts four threads that do nothing
// and joins them. The service client makes no connection handle until its first request, so
// nothing of libcurl belongs in either side.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <thread>

#include "bench/bench_support.h"
#include "testing/fakehost/fake_host.h"

namespace {

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }
void no_op_osd(const char* text, std::uint32_t, std::uint32_t) { benchmark::DoNotOptimize(text); }

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void BM_DeviceCreateAndDestroy(benchmark::State& state) {
    const auto& lib = fakehost::Library::load();
    static const bool logging = [&] {
        fakehost::start_logging(lib, &no_op_host);
        return true;
    }();
    (void)logging;
    const ExiDeviceConfig config{"/nonexistent/melee.iso", "/nonexistent/Glisso", "3.1.0", &no_op_osd};
    const auto device_once = [&] {
        const auto begin = Clock::now();
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
        lib.glsrx_exi_device_destroy(device);
        return ms_since(begin);
    };
    const auto threads_once = [] {
        const auto begin = Clock::now();
        std::array<std::thread, 4> threads;
        for (auto& t : threads) t = std::thread([] {});
        for (auto& t : threads) t.join();
        return ms_since(begin);
    };
    bench::Pairs pairs;
    for (auto _ : state) {
        double reference = pairs.reference_first() ? threads_once() : 0;
        const double ours = device_once();
        if (!pairs.reference_first()) reference = threads_once();
        state.SetIterationTime(ours / 1000);
        pairs.add(ours, reference);
    }
    pairs.report(state, "device_ms", "four_threads_ms");
}
BENCHMARK(BM_DeviceCreateAndDestroy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(51));

}  // namespace
