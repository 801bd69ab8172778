// The disc-image MD5 check against OpenSSL's own `openssl dgst -md5` on the same page-cached
// 1.4 GB file, the two run alternately in one run (target: at most 1.05 times openssl's time);
// and a start whose digest comes from the iso-cache file (target: milliseconds).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "game-reporter/iso_md5_cache.h"
#include "game-reporter/iso_md5_check.h"

namespace {

const std::uint64_t kImageSize = bench::input<std::uint64_t>(1459978240, 64 << 20);  // a full GameCube disc image

// Pseudo-random bytes (no holes, no runs that a file system could skip), written once so that
// they are in the page cache; removed with the program's folder at exit.
struct Image {
    bench::TempDir dir{"iso-md5-bench"};
    std::filesystem::path path = dir / "image.iso";
    Image() {
        std::ofstream out(path, std::ios::binary);
        std::vector<std::uint64_t> block(8192);
        std::mt19937_64 rng(7);
        for (std::uint64_t left = kImageSize; left > 0;) {
            for (auto& w : block) w = rng();
            const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out.flush()) std::abort();
    }
};

const Image& image() {
    static const Image built;
    return built;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// One hash of the image as the hasher thread does it; seconds, negative on failure.
double ours_once(const std::filesystem::path& path) {
    const auto begin = Clock::now();
    auto file = game_reporter::open_iso_for_md5(path);
    if (!file) return -1;
    auto digest = game_reporter::md5_hex_of(*file);
    benchmark::DoNotOptimize(digest);
    return digest ? seconds_since(begin) : -1;
}

double openssl_once(const std::filesystem::path& path) {
    const auto begin = Clock::now();
    return bench::run_quietly({"openssl", "dgst", "-md5", path.string()}) ? seconds_since(begin) : -1;
}

void BM_Md5AgainstOpenssl(benchmark::State& state) {
    const auto& path = image().path;
    (void)ours_once(path);  // both sides find the file in the page cache
    bench::Pairs pairs;
    for (auto _ : state) {
        double reference = pairs.reference_first() ? openssl_once(path) : 0;
        const double ours = ours_once(path);
        if (!pairs.reference_first()) reference = openssl_once(path);
        if (ours < 0 || reference < 0) {
            state.SkipWithError(ours < 0 ? "hashing failed" : "openssl failed");
            return;
        }
        state.SetIterationTime(ours);
        pairs.add(ours * 1000, reference * 1000);
    }
    pairs.report(state, "md5_ms", "openssl_ms");
    state.counters["md5_GBps"] = static_cast<double>(kImageSize) / 1e6 / bench::quantile(pairs.ours, 0.5);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_Md5AgainstOpenssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(9));

// The hasher thread's whole body on a hit, with a cache of one image and of a thousand: metadata,
// reading and inflating the file, the strict JSON reading, the comparison and the state's update.
void BM_CacheHit(benchmark::State& state) {
    const bench::TempDir dir("iso-md5-cache-bench");
    const auto path = dir / "image.iso";
    std::ofstream(path) << "an image whose digest is cached";
    namespace cache = game_reporter::iso_md5_cache;
    cache::IsoCache entries;
    for (std::int64_t i = 1; i < state.range(0); ++i)
        entries.entries[(dir / ("other-" + std::to_string(i) + ".iso")).string()] =
            cache::CacheEntry{1700000000 + i, 1459978240, "0123456789abcdef0123456789abcdef"};
    const auto meta = cache::image_metadata(path);
    const std::string cached = "00112233445566778899aabbccddeeff";
    entries.entries[path.string()] = cache::CacheEntry{meta->mtime_secs, meta->size, cached};
    std::ofstream(dir / "iso-cache", std::ios::binary) << cache::encode(entries).value();
    std::vector<double> samples;
    for (auto _ : state) {
        auto check = game_reporter::make_iso_md5_check_state();
        const auto begin = Clock::now();
        game_reporter::iso_md5_hasher_thread(check, path.string(), dir.path().string());
        const double ms = seconds_since(begin) * 1000;
        if (game_reporter::read_iso_md5_check_state(check).digest != cached) {
            state.SkipWithError("no cache hit");
            return;
        }
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
    }
    bench::report_tail(state, "hit_ms", samples);
    state.counters["hit_ms"] = bench::quantile(samples, 0.5);
}
BENCHMARK(BM_CacheHit)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(50));

}  // namespace
