// Tables keyed by outside names under a flood: names computed to share one value of the standard
// library's (unseeded) string hash, against as many ordinary names of the same length. The strict
// JSON reader over one object of such keys (its duplicate check hashes every key), and link
// resolution naming the last of many roots of a disc file whose root names are such names (the
// root index hashes every name). The reference is each one's own run on ordinary names: crafted
// names should cost about the same.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "common/testing/colliding_names.h"
#include "hsd/archive.h"
#include "hsd/archive_error.h"
#include "hsd/resolve.h"
#include "hsd/testing/archive_builder.h"

#include "bench/bench_support.h"

namespace {

enum Kind : int { Crafted = 0, Ordinary = 1 };

std::vector<std::string> names_of(int kind, std::size_t count) {
    if (kind == Crafted) return common::testing::colliding_names(count);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("name_{:011}", i));  // 16 bytes, as crafted
    return names;
}

void BM_StrictJsonObjectKeys(benchmark::State& state) {
    const auto names = names_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::string text = "{";
    for (const std::string& name : names) text += common::json::Value(name).dump() + ":0,";
    text.back() = '}';
    for (auto _ : state) {
        auto value = common::json::parse_strict(text);
        if (!value) state.SkipWithError(value.error().text().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_StrictJsonObjectKeys)
    ->ArgNames({"crafted0_ordinary1", "keys"})
    ->Args({Ordinary, bench::input<std::int64_t>(50'000, 500)})
    ->Args({Crafted, bench::input<std::int64_t>(50'000, 500)})
    ->Args({Ordinary, bench::input<std::int64_t>(100'000, 500)})
    ->Args({Crafted, bench::input<std::int64_t>(100'000, 500)})
    ->Unit(benchmark::kMillisecond);

void BM_ResolveLinkToTheLastOfManyRoots(benchmark::State& state) {
    const auto names = names_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    hsd::testing::ArchiveBuilder d;
    const std::uint32_t shared = d.add(hsd::testing::bytes_of({0x5A, 0, 0, 0}));
    d.roots.reserve(names.size() + 1);
    for (const std::string& name : names) d.root(shared, name);
    d.root(d.add(hsd::testing::bytes_of({0xA5, 0, 0, 0})), "model");
    const std::vector<std::uint8_t> disc = d.build();
    hsd::testing::ArchiveBuilder g;
    g.root(g.add_zeros(8), "game_root");
    g.reference("gls:flood.dat:model/", {4});
    const auto game = hsd::Archive::parse(g.build());
    const hsd::DiscReader reader = [&](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        if (name == "flood.dat") return hsd::copy_disc_file(disc);
        return std::unexpected("not found on the disc");
    };
    double stopped = 0;
    for (auto _ : state) {
        auto linked = hsd::resolve_links(*game, reader);
        // A flood that ends in the work limit is a result here, not a failure of the benchmark.
        stopped = !linked && linked.error().as<hsd::archive_error::WorkLimit>() ? 1 : 0;
        if (!linked && stopped == 0) state.SkipWithError(linked.error().display().c_str());
        benchmark::DoNotOptimize(linked);
    }
    state.counters["ended_in_work_limit"] = stopped;
}
BENCHMARK(BM_ResolveLinkToTheLastOfManyRoots)
    ->ArgNames({"crafted0_ordinary1", "roots"})
    ->Args({Ordinary, bench::input<std::int64_t>(200'000, 500)})
    ->Args({Crafted, bench::input<std::int64_t>(200'000, 500)})
    ->Unit(benchmark::kMillisecond);

}  // namespace
