// HSD archives: parse plus write of a 10 MB archive of 100k structs, and of an 80 MB one of 1M
// structs and 4M pointers (its relocation table in order and shuffled), against a plain copy of
// the same bytes (memory bandwidth); the digests of all its structs against OpenSSL's SHA-1 over the
// same bytes in one piece; link resolution against a 10 MB disc file, with the anchor found and
// with the hash search over the whole file, and of 20,000 links naming the last of 1M roots;
// crafted files: a reference chain that loops over the whole data section and a hop repeated
// 2^64 - 1 times around a cycle; the memory that eight idle threads keep after a resolve each. The
// allocator keeps its default settings, as in the emulator.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "hsd/archive.h"
#include "hsd/hash.h"
#include "hsd/kept_buffers.h"
#include "hsd/large_vector.h"
#include "hsd/resolve.h"
#include "hsd/testing/archive_builder.h"

namespace {

using hsd::testing::ArchiveBuilder;

constexpr std::size_t kStructs = 100'000;
constexpr std::size_t kStructSize = 100;  // ~10 MB of data

// Struct i holds varied bytes, a pointer to struct i+1 and one to a shared struct every 10th.
const std::vector<std::uint8_t>& big_file() {
    static const std::vector<std::uint8_t> file = [] {
        ArchiveBuilder b;
        b.data.reserve(kStructs * 104);
        std::vector<std::uint32_t> at(kStructs);
        for (std::size_t i = 0; i < kStructs; ++i) {
            std::vector<std::uint8_t> bytes(kStructSize);
            for (std::size_t k = 8; k < kStructSize; ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
            at[i] = b.add(bytes);
        }
        for (std::size_t i = 0; i + 1 < kStructs; ++i) b.pointer(at[i], at[i + 1]);
        for (std::size_t i = 0; i < kStructs; i += 10) b.pointer(at[i] + 4, at[kStructs / 2]);
        b.root(at[0], "first");
        b.root(at[kStructs / 3], "third");
        return b.build();
    }();
    return file;
}

const std::size_t kLargeStructs = bench::input<std::size_t>(1'000'000, 10'000);
constexpr std::size_t kLargeStructSize = 80;  // ~80 MB of data
constexpr std::size_t kLargePointers = 4;     // per struct: 4M in all

// Struct i points at i+1, at i+7, at a struct picked at random and at one shared struct; its other
// bytes vary. `shuffled`: the relocation table in random order instead of data order, as a file
// written by another tool may have it.
std::vector<std::uint8_t> large_file(bool shuffled) {
    ArchiveBuilder b;
    b.data.resize(kLargeStructs * kLargeStructSize);
    std::mt19937 random(7);
    b.relocations.reserve(kLargeStructs * kLargePointers);
    for (std::size_t i = 0; i < kLargeStructs; ++i) {
        const auto at = static_cast<std::uint32_t>(i * kLargeStructSize);
        for (std::size_t k = 4 * kLargePointers; k < kLargeStructSize; ++k)
            b.data[at + k] = static_cast<std::uint8_t>(i * 31 + k);
        const std::size_t targets[kLargePointers] = {(i + 1) % kLargeStructs, (i + 7) % kLargeStructs,
                                                     random() % kLargeStructs, kLargeStructs / 2};
        for (std::size_t k = 0; k < kLargePointers; ++k)
            b.pointer(at + static_cast<std::uint32_t>(4 * k), static_cast<std::uint32_t>(targets[k] * kLargeStructSize));
    }
    if (shuffled) std::shuffle(b.relocations.begin(), b.relocations.end(), random);
    b.root(0, "first");
    return b.build();
}

const std::vector<std::uint8_t>& large_file_of(bool shuffled) {
    static const std::vector<std::uint8_t> in_order = large_file(false);
    static const std::vector<std::uint8_t> in_random_order = large_file(true);
    return shuffled ? in_random_order : in_order;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Both sides write into memory from ::operator new, not cleared first, as the library hands the
// emulator a linked file.
struct Release {
    void operator()(std::uint8_t* p) const { ::operator delete(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, Release>;

double parse_and_write_once(const std::vector<std::uint8_t>& file) {
    const auto begin = Clock::now();
    auto archive = hsd::Archive::parse(file);
    Buffer buffer;
    auto written = archive->write_to([&](std::size_t size) {
        buffer.reset(static_cast<std::uint8_t*>(::operator new(size)));
        return buffer.get();
    });
    benchmark::DoNotOptimize(written->data());
    return seconds_since(begin);
}

double copy_once(const std::vector<std::uint8_t>& file) {
    const auto begin = Clock::now();
    const Buffer copy(static_cast<std::uint8_t*>(::operator new(file.size())));
    std::memcpy(copy.get(), file.data(), file.size());
    benchmark::DoNotOptimize(copy.get());
    return seconds_since(begin);
}

// The calling thread's processor time and minor page faults so far.
struct ThreadUsage {
    double cpu_seconds;
    double minor_faults;
};

ThreadUsage thread_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            static_cast<double>(usage.ru_minflt)};
}

// Paired rounds of ours and the reference over `bytes` bytes; both medians and MB/s of both. The
// first round is reported on its own (`..._first_ms`, ours first): it finds nothing of either kept
// from an earlier round, like the emulator's first game file of a session. For ours also the
// calling thread's processor time and fresh page faults per round (`_cpu_ms`, `_faults`; medians
// and first round), which a machine loaded by other work disturbs less than the time taken.
template <class Ours, class Reference>
void measure_pairs(benchmark::State& state, Ours ours_once, Reference reference_once, const std::string& ours_name,
                   const std::string& reference_name, std::size_t bytes) {
    bench::Pairs pairs;
    std::vector<double> cpu_ms;
    std::vector<double> faults;
    bool first = true;
    for (auto _ : state) {
        const bool reference_first = !first && pairs.reference_first();
        double reference = reference_first ? reference_once() : 0;
        const ThreadUsage before = thread_usage();
        const double ours = ours_once();
        const ThreadUsage after = thread_usage();
        if (!reference_first) reference = reference_once();
        state.SetIterationTime(ours);
        const double round_cpu_ms = (after.cpu_seconds - before.cpu_seconds) * 1000;
        const double round_faults = after.minor_faults - before.minor_faults;
        if (first) {
            state.counters[ours_name + "_first_ms"] = ours * 1000;
            state.counters[reference_name + "_first_ms"] = reference * 1000;
            state.counters[ours_name + "_first_cpu_ms"] = round_cpu_ms;
            state.counters[ours_name + "_first_faults"] = round_faults;
            first = false;
            continue;
        }
        pairs.add(ours * 1000, reference * 1000);
        cpu_ms.push_back(round_cpu_ms);
        faults.push_back(round_faults);
    }
    pairs.report(state, ours_name + "_ms", reference_name + "_ms");
    const double megabytes = static_cast<double>(bytes) / 1e6;
    state.counters[ours_name + "_MBps"] = megabytes / (bench::quantile(pairs.ours, 0.5) / 1000);
    state.counters[reference_name + "_MBps"] = megabytes / (bench::quantile(pairs.reference, 0.5) / 1000);
    state.counters[ours_name + "_cpu_ms"] = bench::quantile(cpu_ms, 0.5);
    state.counters[ours_name + "_faults"] = bench::quantile(faults, 0.5);
}

// Both sides allocate their output and write every byte of it once; ours parses into structs and
// lays them out again. Arg 0: the 10 MB file of 100k structs; 1: the 80 MB one of 1M structs and
// 4M pointers; 2: the same with its relocation table shuffled.
void BM_ParseAndWriteAgainstCopy(benchmark::State& state) {
    const auto& file = state.range(0) == 0 ? big_file() : large_file_of(state.range(0) == 2);
    measure_pairs(
        state, [&] { return parse_and_write_once(file); }, [&] { return copy_once(file); }, "parse_write", "copy",
        file.size());
}
BENCHMARK(BM_ParseAndWriteAgainstCopy)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::iterations(21));

double digests_once(const hsd::Archive& archive) {
    const auto begin = Clock::now();
    hsd::StructHasher hasher(archive, hsd::StructHasher::Memo::Dense);
    for (std::uint64_t i = 0; i < archive.structs.size(); ++i) benchmark::DoNotOptimize(hasher.hash(i));
    return seconds_since(begin);
}

double openssl_sha1_once(const std::vector<std::uint8_t>& file) {
    const auto begin = Clock::now();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
    return seconds_since(begin);
}

// The digests of all 100k structs of the file against OpenSSL's SHA-1 of the same bytes in one
// piece: ours hashes the structs' trimmed bytes plus 24 bytes per pointer, in 100k short inputs.
void BM_DigestsAgainstOpensslSha1(benchmark::State& state) {
    const auto& file = big_file();
    const auto archive = hsd::Archive::parse(file);
    measure_pairs(
        state, [&] { return digests_once(*archive); }, [&] { return openssl_sha1_once(file); }, "digests",
        "openssl_sha1", file.size());
}
BENCHMARK(BM_DigestsAgainstOpensslSha1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(21));

std::vector<std::uint8_t> game_with_link(const std::string& symbol) {
    ArchiveBuilder b;
    b.add_zeros(16);
    b.reference(symbol, {4});
    return b.build();
}

// Arg 0: the anchor leads to the asset (read, parse, copy of the 2/3 of the file reachable from
// "third"). Arg 1: the anchor is gone and the recorded hash is nowhere: the whole file is hashed.
void BM_ResolveAgainst10MBDiscFile(benchmark::State& state) {
    const auto& disc = big_file();
    const bool search = state.range(0) == 1;
    const auto game = hsd::Archive::parse(game_with_link(search ? "gls:big.dat:gone/:sha=00000000" : "gls:big.dat:third/"));
    const hsd::DiscReader reader = [&](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        if (name == "big.dat") return hsd::copy_disc_file(disc);
        return std::unexpected("not found on the disc");
    };
    for (auto _ : state) {
        auto linked = hsd::resolve_links(*game, reader);
        if (linked.has_value() == search) state.SkipWithError("unexpected outcome");
        benchmark::DoNotOptimize(linked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * disc.size()));
}
BENCHMARK(BM_ResolveAgainst10MBDiscFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A disc file of 1M roots, each naming its own 16-byte struct (about 49 MB), and a game file of
// 20,000 links that all name the last root: each link's root is looked up by name. Time of the
// whole resolve call (the disc file's read and parse included, as the emulator sees it).
constexpr std::uint32_t kManyRoots = 1'000'000;

std::string many_roots_name(std::uint32_t i) { return fmt::format("model_joint_{:07}_anim", i); }

const std::vector<std::uint8_t>& many_roots_file() {
    static const std::vector<std::uint8_t> file = [] {
        ArchiveBuilder b;
        b.data.resize(std::size_t{16} * kManyRoots);
        b.roots.reserve(kManyRoots);
        for (std::uint32_t i = 0; i < kManyRoots; ++i) {
            hsd::testing::set_be32(b.data, 16 * std::size_t{i}, i);
            b.root(16 * i, many_roots_name(i));
        }
        return b.build();
    }();
    return file;
}

void BM_ResolveLinksToTheLastOfManyRoots(benchmark::State& state) {
    const auto& disc = many_roots_file();
    const auto links = static_cast<std::uint32_t>(state.range(0));
    ArchiveBuilder g;
    g.root(g.add_zeros(4 * std::size_t{links}), "game_root");
    const std::string symbol = "gls:many.dat:" + many_roots_name(kManyRoots - 1) + "/";
    for (std::uint32_t i = 0; i < links; ++i) g.reference(symbol, {4 * i});
    const auto game = hsd::Archive::parse(g.build());
    const hsd::DiscReader reader = [&](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        if (name == "many.dat") return hsd::copy_disc_file(disc);
        return std::unexpected("not found on the disc");
    };
    for (auto _ : state) {
        auto linked = hsd::resolve_links(*game, reader);
        if (!linked) state.SkipWithError(linked.error().display().c_str());
        benchmark::DoNotOptimize(linked);
    }
    state.counters["disc_MB"] = static_cast<double>(disc.size()) / 1e6;
}
BENCHMARK(BM_ResolveLinksToTheLastOfManyRoots)->ArgName("links")->Arg(20'000)->Unit(benchmark::kMillisecond);

// A 10 MB data section whose one reference chain loops back to its start: refused after D/4 + 1
// locations, whatever the reference table says.
void BM_CraftedLoopingChain(benchmark::State& state) {
    ArchiveBuilder b;
    b.add_zeros(10'000'000);
    for (std::uint32_t at = 0; at + 4 <= b.data.size(); at += 4)
        hsd::testing::set_be32(b.data, at, at + 4 < b.data.size() ? at + 4 : 0);
    for (int i = 0; i < 1000; ++i) b.references.emplace_back(0, b.name("loop"));
    const auto file = b.build();
    for (auto _ : state) {
        auto parsed = hsd::Archive::parse(file);
        if (parsed) state.SkipWithError("a looping chain parsed");
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_CraftedLoopingChain)->Unit(benchmark::kMillisecond);

// A hop repeated 2^64 - 1 times along a cycle through all 100k structs of the big file (each
// points at the next; the last is made to point back at the first).
void BM_CraftedHugeHopCount(benchmark::State& state) {
    auto archive = *hsd::Archive::parse(big_file());
    archive.add_pointer(archive.structs.size() - 1, hsd::StructPointer{0, 0});
    const auto spec = hsd::LinkSpec::parse("gls:big.dat:first/0*18446744073709551615");
    for (auto _ : state) benchmark::DoNotOptimize(hsd::resolve_anchor(archive, spec->anchor));
}
BENCHMARK(BM_CraftedHugeHopCount)->Unit(benchmark::kMillisecond);

// One link whose hops run alternately along fields 0 and 4 around a cycle through all 100k structs
// (each struct's two pointers both lead to the next): every run walks the whole cycle, so 10,000
// runs would be 2*10^9 steps; the call's work limit ends it.
void BM_CraftedHopsAroundACycle(benchmark::State& state) {
    auto disc = *hsd::Archive::parse(big_file());
    for (std::size_t i = 0; i < disc.structs.size(); ++i) {
        const std::uint64_t next = (i + 1) % disc.structs.size();
        disc.set_pointers(i, std::vector<hsd::StructPointer>{{next, 0}, {next, 4}});
    }
    const auto disc_file = *disc.write();
    std::string symbol = "gls:big.dat:first/";
    for (int i = 0; i < 10'000; ++i) symbol += i % 2 == 0 ? "0*999999999999/" : "4*999999999999/";
    const auto game = hsd::Archive::parse(game_with_link(symbol));
    const hsd::DiscReader reader = [&](const std::string&) -> std::expected<hsd::DiscFile, std::string> {
        return hsd::copy_disc_file(disc_file);
    };
    for (auto _ : state) {
        auto linked = hsd::resolve_links(*game, reader);
        if (linked || !linked.error().as<hsd::archive_error::WorkLimit>()) state.SkipWithError("not stopped by the limit");
        benchmark::DoNotOptimize(linked);
    }
}
BENCHMARK(BM_CraftedHopsAroundACycle)->Unit(benchmark::kMillisecond);

// 1000 links that each search the whole 10 MB file for an asset that is nowhere, with a cut list
// (so that every struct's digest is recomputed per link): the work limit ends the call.
void BM_CraftedSearchesOfAWholeFile(benchmark::State& state) {
    const auto& disc = big_file();
    ArchiveBuilder b;
    b.add_zeros(4 * 1000);
    for (std::uint32_t i = 0; i < 1000; ++i) b.reference("gls:big.dat:gone/:cut=0:sha=00000000", {4 * i});
    const auto game = hsd::Archive::parse(b.build());
    const hsd::DiscReader reader = [&](const std::string&) -> std::expected<hsd::DiscFile, std::string> {
        return hsd::copy_disc_file(disc);
    };
    for (auto _ : state) {
        auto linked = hsd::resolve_links(*game, reader);
        benchmark::DoNotOptimize(linked);
    }
}
BENCHMARK(BM_CraftedSearchesOfAWholeFile)->Unit(benchmark::kMillisecond);

// A disc file of `megabytes` MB: a chain of 100-byte structs from its root "all", so that a link
// to it copies the whole file.
std::vector<std::uint8_t> chain_file(std::size_t megabytes) {
    return hsd::testing::chain_of_structs(megabytes * 10'000);
}

// Eight threads each resolve a link into a 12 MB and then into a 4 MB disc file (parse, resolve,
// write, as the game-file export does) and then wait, idle. The process's resident memory after
// malloc_trim before the threads start (`rss_before_MB`), while they wait (`rss_idle_MB`) and after
// they ended (`rss_after_MB`), and the bytes the process keeps for the next call (`kept_MB`). The
// library's large arrays and the written files are mapped on their own and gone once freed unless
// kept, so what stays while the threads idle is the kept arrays and what the heap holds of the
// smaller allocations.
void BM_KeptMemoryOfIdleThreads(benchmark::State& state) {
    constexpr int kThreads = 8;
    static const std::vector<std::uint8_t> large = chain_file(12);
    static const std::vector<std::uint8_t> small = chain_file(4);
    const hsd::DiscReader reader = [&](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        const std::vector<std::uint8_t>& file = name == "large.dat" ? large : small;
        return hsd::copy_disc_file(file);
    };
    const auto resolve_and_write = [&](const char* symbol) {
        const auto game = hsd::Archive::parse(game_with_link(symbol));
        const auto linked = hsd::resolve_links(*game, reader);
        if (!linked) return false;
        // Into storage of the kind the game-file export hands to the emulator, freed as it frees it.
        std::uint8_t* out = nullptr;
        std::size_t size = 0;
        const auto written = linked->archive.write_to([&](std::size_t n) { return out = hsd::kept::take_file_bytes(size = n); });
        hsd::kept::free_file_bytes(out, size);
        return written.has_value();
    };
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = bench::resident_mb();
        std::latch resolved(kThreads);
        std::latch release(1);
        std::vector<char> succeeded(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                succeeded[t] = resolve_and_write("gls:large.dat:all/") && resolve_and_write("gls:small.dat:all/");
                resolved.count_down();
                release.wait();
            });
        resolved.wait();
        ::malloc_trim(0);
        const double idle = bench::resident_mb();
        const double kept_mb = static_cast<double>(hsd::kept::bytes_kept()) / 1e6;
        release.count_down();
        for (auto& thread : threads) thread.join();
        ::malloc_trim(0);
        if (std::count(succeeded.begin(), succeeded.end(), 0) != 0) state.SkipWithError("a resolve failed");
        state.counters["rss_before_MB"] = before;
        state.counters["rss_idle_MB"] = idle;
        state.counters["rss_after_MB"] = bench::resident_mb();
        state.counters["kept_MB"] = kept_mb;
    }
}
BENCHMARK(BM_KeptMemoryOfIdleThreads)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));

}  // namespace
