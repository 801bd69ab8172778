// Matchmaking through the exported interface of the loaded library, against the fake queue on
// loopback:
//   - the emulator's polls (`glsrx_mm_state`, `glsrx_mm_seat_reserved`) while a search is queued
//     (target: median under 1 us), against the reference of an atomic load behind a mutex;
//   - the processor time of an idle queued search over 60 s (target: under 0.1% of one core),
//     reported as the counter `cpu_percent` (set MM_BENCH_IDLE_SECONDS for a shorter run).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "testing/fake-mm/fake_mm_server.h"
#include "testing/fakehost/fake_host.h"

namespace {

using Json = nlohmann::json;

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }
void no_op_osd(const char* text, std::uint32_t, std::uint32_t) { benchmark::DoNotOptimize(text); }

// A queue that accepts the join and then sends a status every 4 s, as the service does.
std::string queued_scenario(int minutes) {
    Json script = Json::array({{{"wait", "join"}}, {{"send", R"({"type":"joined","ticketId":"t","token":"k"})"}}});
    for (int i = 0; i < minutes * 15; ++i) {
        script.push_back({{"sleep_ms", 4000}});
        script.push_back({{"send", R"({"type":"status","secondsInQueue":1,"seatReserved":true})"}});
    }
    return Json{{"connections", Json::array({script})}}.dump();
}

struct QueuedSearch {
    const fakehost::Library& lib = fakehost::Library::load();
    glisso::testing::FakeMmServer server{queued_scenario(3)};
    GlsrxExiDevice* device = nullptr;
    std::uint64_t id = 0;

    QueuedSearch() {
        static const bool logging = [&] {
            fakehost::start_logging(lib, &no_op_host);
            return true;
        }();
        (void)logging;
        ::setenv("GLISSO_MM_URL", server.url().c_str(), 1);
        const ExiDeviceConfig config{"/nonexistent/melee.iso", "/nonexistent/Glisso", "3.1.0", &no_op_osd};
        device = lib.glsrx_exi_device_create(&config);
        MmStartArgs args{};
        args.lan_addr = "127.0.0.1:2626";
        id = lib.glsrx_mm_start(device, &args);
        while (lib.glsrx_mm_state(device) != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~QueuedSearch() {
        lib.glsrx_mm_cancel(device, id);
        lib.glsrx_exi_device_destroy(device);
    }
};

void BM_StateWhileQueued(benchmark::State& state) {
    QueuedSearch search;
    for (auto _ : state) benchmark::DoNotOptimize(search.lib.glsrx_mm_state(search.device));
}
BENCHMARK(BM_StateWhileQueued)->Repetitions(bench::repetitions(9))->ReportAggregatesOnly(true);

void BM_SeatReservedWhileQueued(benchmark::State& state) {
    QueuedSearch search;
    for (auto _ : state) benchmark::DoNotOptimize(search.lib.glsrx_mm_seat_reserved(search.device, search.id));
}
BENCHMARK(BM_SeatReservedWhileQueued)->Repetitions(bench::repetitions(9))->ReportAggregatesOnly(true);

void BM_Reference_MutexGuardedAtomicLoad(benchmark::State& state) {
    std::mutex m;
    std::atomic<std::uint8_t> value{2};
    for (auto _ : state) {
        std::lock_guard g(m);
        benchmark::DoNotOptimize(value.load());
    }
}
BENCHMARK(BM_Reference_MutexGuardedAtomicLoad)->Repetitions(bench::repetitions(9))->ReportAggregatesOnly(true);

void BM_IdleQueuedSearchCpu(benchmark::State& state) {
    QueuedSearch search;
    const char* env = std::getenv("MM_BENCH_IDLE_SECONDS");
    const int seconds = env ? std::atoi(env) : bench::input(60, 1);
    double percent = 0;
    for (auto _ : state) {
        const double before = bench::process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100.0 * (bench::process_cpu_seconds() - before) / wall;
        if (search.lib.glsrx_mm_state(search.device) != 2) state.SkipWithError("the search left the queue");
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleQueuedSearchCpu)->Iterations(bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
