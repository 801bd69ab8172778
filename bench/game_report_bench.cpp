// How long glsrx_exi_device_log_game_report holds the emulator's thread (target: under 50 us; it
// only queues). The device's reporter works meanwhile: the build's service address never
// resolves, so its queue thread keeps trying the reports queued before, taking the queue's lock
// between its requests. Each call is timed alone; the report is built outside the timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/bench_support.h"
#include "testing/fakehost/fake_host.h"

namespace {

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }
void no_op_osd(const char* text, std::uint32_t, std::uint32_t) { benchmark::DoNotOptimize(text); }

void BM_LogGameReport(benchmark::State& state) {
    const auto& lib = fakehost::Library::load();
    static const bool logging = [&] {
        fakehost::start_logging(lib, &no_op_host);
        return true;
    }();
    (void)logging;
    static const bench::TempDir folder("glisso-report-bench");
    const std::string folder_text = folder.path().string();
    const ExiDeviceConfig config{"/nonexistent/melee.iso", folder_text.c_str(), "3.1.0", &no_op_osd};
    GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
    std::vector<std::uint8_t> replay(1 << 20, 0x11);
    replay[0] = 0x35;
    lib.glsrx_exi_device_reporter_push_replay_data(device, replay.data(), static_cast<std::uint32_t>(replay.size()));

    std::vector<double> samples;
    for (auto _ : state) {
        GlsrxGameReport* report = lib.glsrx_game_report_create("uid", "play-key", 1, "match", 3600, 1, 0, 0, 2, -1, 31);
        for (int p = 0; p < 2; ++p)
            lib.glsrx_game_report_add_player_report(report,
                                                    lib.glsrx_player_report_create("uid", 0, 55.5, 2, 20, 1, 4, 0));
        const auto started = std::chrono::steady_clock::now();
        lib.glsrx_exi_device_log_game_report(device, report);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    bench::report_tail(state, "log_game_report_us", samples);
    lib.glsrx_exi_device_destroy(device);
}
BENCHMARK(BM_LogGameReport)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::iterations(5000));

}  // namespace
