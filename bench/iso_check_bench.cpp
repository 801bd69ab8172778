// The disc-image check against OpenSSL's own SHA-1 throughput (`openssl dgst -sha1`) on the same
// page-cached 1.4 GB file, the two run alternately in one run. The check should reach at least 90% of the reference
// and grow the process's peak memory by at most 4 MiB.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/src/disc/iso_check.h"

extern char** environ;

namespace {

constexpr std::uint64_t IMAGE_SIZE = 1459978240;  // a full GameCube disc image

// A file of IMAGE_SIZE pseudo-random bytes (real data, not a sparse file), beginning with the
// game's header of revision 2 so that the check hashes all of it. Written once, so that it is in
// the page cache; its folder goes when the program ends.
struct Image {
    bench::TempDir dir{"iso-check-bench"};
    std::filesystem::path path = dir / "image.iso";
    Image() {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) std::abort();
        // Small blocks keep the generator from raising the peak that the check is measured against.
        constexpr std::size_t block_size = 64 * 1024;
        std::vector<std::uint64_t> block(block_size / 8);
        std::mt19937_64 rng(42);
        for (std::uint64_t written = 0; written < IMAGE_SIZE; written += block_size) {
            for (auto& w : block) w = rng();
            if (written == 0) std::memcpy(block.data(), "GALE01\0\2", 8);
            const std::size_t n = std::min<std::uint64_t>(block_size, IMAGE_SIZE - written);
            if (std::fwrite(block.data(), 1, n, out) != n) std::abort();
        }
        if (std::fclose(out) != 0) std::abort();
    }
};

const std::filesystem::path& image_path() {
    static const Image image;
    return image.path;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::FILE* in = std::fopen("/proc/self/status", "r");
    if (!in) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, field.c_str(), field.size()) == 0 && line[field.size()] == ':')
            value = std::strtol(line + field.size() + 1, nullptr, 10);
    std::fclose(in);
    return value;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak_rss() {
    std::FILE* out = std::fopen("/proc/self/clear_refs", "w");
    if (!out) return;
    std::fputs("5", out);
    std::fclose(out);
}

using Clock = std::chrono::steady_clock;

// One `openssl dgst -sha1` of the image; seconds, negative on failure.
double openssl_once(const std::filesystem::path& path) {
    const auto begin = Clock::now();
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    std::string p = path.string();
    char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha1"), p.data(),
                    nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// One check of the image; seconds, negative on an unexpected verdict.
double check_once(const std::filesystem::path& path) {
    const auto begin = Clock::now();
    auto result = launcher::check_iso_file(path);
    benchmark::DoNotOptimize(result);
    if (!result || result->validity != launcher::IsoValidity::Unknown) return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Each iteration is one round: the check and openssl on the same file, in alternating order.
// The iteration time is the check's; `ratio` is the median of the rounds' check / openssl.
void BM_CheckIsoAgainstOpenssl(benchmark::State& state) {
    const auto& path = image_path();
    // With the heap's free pages handed back first, the peak shows all that a check touches.
    ::malloc_trim(0);
    reset_peak_rss();
    const long rss_before = status_kib("VmRSS");
    (void)launcher::check_iso_file(path);
    const long rss_growth = status_kib("VmHWM") - rss_before;
    bench::Pairs pairs;
    for (auto _ : state) {
        double reference = pairs.reference_first() ? openssl_once(path) : 0;
        const double ours = check_once(path);
        if (!pairs.reference_first()) reference = openssl_once(path);
        if (ours < 0 || reference < 0) {
            state.SkipWithError(ours < 0 ? "unexpected verdict" : "openssl failed");
            return;
        }
        state.SetIterationTime(ours);
        pairs.add(ours * 1000, reference * 1000);
    }
    pairs.report(state, "check_ms", "openssl_ms");
    state.counters["check_GBps"] = static_cast<double>(IMAGE_SIZE) / 1e6 / bench::quantile(pairs.ours, 0.5);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss_growth);
}

// Peak resident memory grows by what the check itself allocates (its read buffer and the digest
// state); the page cache does not count.
BENCHMARK(BM_CheckIsoAgainstOpenssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(9));

}  // namespace
