// Creating and destroying the EXI device through the exported interface of the loaded library
// (target: under 50 ms together when no disc image is hashed). Reference: loading nothing, only
// the service client's share of the work, a libcurl share handle made and dropped.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include "testing/fakehost/fake_host.h"

namespace {

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }
void no_op_osd(const char* text, std::uint32_t, std::uint32_t) { benchmark::DoNotOptimize(text); }

void BM_DeviceCreateAndDestroy(benchmark::State& state) {
    const auto& lib = fakehost::Library::load();
    static const bool logging = [&] {
        fakehost::start_logging(lib, &no_op_host);
        return true;
    }();
    (void)logging;
    const ExiDeviceConfig config{"/nonexistent/melee.iso", "/nonexistent/Glisso", "3.1.0", &no_op_osd};
    for (auto _ : state) {
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
        lib.glsrx_exi_device_destroy(device);
    }
}
BENCHMARK(BM_DeviceCreateAndDestroy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_CurlShareInitAndCleanup(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        CURLSH* share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_cleanup(share);
    }
}
BENCHMARK(BM_Reference_CurlShareInitAndCleanup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
