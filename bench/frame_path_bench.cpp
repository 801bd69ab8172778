// The per-frame exports of match quality and input suggestions through the loaded library, each
// call timed alone: median, 99.9th percentile and worst case per export (targets: median under
// 0.5 us and p99.9 under 5 us per export, fill_predictions with a full ring under 10 us, all calls
// of one frame with three remote players under 50 us). The reference is an empty call through the
// same kind of function pointer, which is also the cost of the clock reads around every call.
//
// The last benchmark runs the two threads of the emulator at their real rates (game thread 60 Hz,
// adapter thread 1 kHz) for three seconds and reports the worst latency each saw.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakehost/fake_host.h"

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }

const fakehost::Library& lib() {
    static const fakehost::Library& loaded = [] -> const fakehost::Library& {
        const auto& l = fakehost::Library::load();
        fakehost::start_logging(l, &no_op_host);
        return l;
    }();
    return loaded;
}

// Per-call times of one benchmark run, reported as counters.
class Latencies {
public:
    explicit Latencies(std::size_t expected) { ns_.reserve(expected); }
    template <class Call>
    void time(Call&& call) {
        const auto t0 = Clock::now();
        call();
        const auto t1 = Clock::now();
        ns_.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    void report(benchmark::State& state, const std::string& prefix = "") {
        if (ns_.empty()) return;
        std::sort(ns_.begin(), ns_.end());
        const auto at = [&](double q) { return ns_[std::min(ns_.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns_.size())))]; };
        state.counters[prefix + "median_ns"] = at(0.5);
        state.counters[prefix + "p99.9_ns"] = at(0.999);
        state.counters[prefix + "max_ns"] = ns_.back();
    }

private:
    std::vector<double> ns_;
};

// A game as the emulator plays it: three remote players, input through the adapter.
void start_games(std::uint8_t remotes = 3) {
    lib().glsrx_match_quality_start_game(MatchQualityConfig{1, 2});
    const InputSuggestionsConfig config{1, 0, remotes, 2, 0, 1};
    lib().glsrx_input_suggestions_start_game(&config);
}

GameInput input_for(std::int64_t f) {
    GameInput in{};
    in.stick_x = static_cast<std::int8_t>((f / 3) % 2 ? 70 : 0);
    in.buttons_high = static_cast<std::uint8_t>((f / 7) % 2);
    return in;
}

FrameStats stats_for(std::int32_t frame) {
    FrameStats s{};
    s.frame = frame;
    s.time_us = static_cast<std::uint64_t>(frame) * 16683;
    s.stalled = (frame % 211) < 3 ? 1 : 0;
    s.latest_remote_frame = frame - 3;
    s.ping_us = 25000;
    return s;
}

LocalFrameInfo local_for(std::int32_t frame, std::uint8_t is_poll) {
    LocalFrameInfo info{};
    info.frame = frame;
    info.is_poll = is_poll;
    info.has_poll_time = 1;
    info.poll_time = static_cast<std::uint64_t>(frame) * 100;
    info.origin_present = 1;
    info.origin = ControllerOrigin{128, 128, 128, 128, 0, 0, 3};
    info.input = input_for(frame);
    return info;
}

struct Report {
    std::array<std::uint64_t, 4> times{};
    std::array<std::uint8_t, 37> bytes{};
};

Report report_for(std::uint64_t time, int step) {
    Report r;
    r.times.fill(time);
    r.bytes[1] = 0x10;
    r.bytes[4] = static_cast<std::uint8_t>(128 + (step % 5) * 20);
    r.bytes[5] = r.bytes[6] = r.bytes[7] = 128;
    return r;
}

// Fills remote player 0's ring with 512 suggestions within the window after its latest real input.
void fill_ring(std::int32_t last_real) {
    const GameInput real = input_for(0);
    lib().glsrx_input_suggestions_on_remote_input(0, last_real, &real);
    for (std::uint32_t i = 0; i < 512; ++i) {
        const GameInput s = input_for(i);
        lib().glsrx_input_suggestions_on_remote_suggestion(0, last_real + 1 + static_cast<std::int32_t>(i % 120), i, &s);
    }
}

void BM_Reference_EmptyCall(benchmark::State& state) {
    void (*volatile empty)() = [] {};
    Latencies l(1 << 20);
    for (auto _ : state) l.time([&] { empty(); });
    l.report(state);
}
BENCHMARK(BM_Reference_EmptyCall);

void BM_MatchQualityOnFrame(benchmark::State& state) {
    start_games();
    Latencies l(1 << 20);
    std::int32_t frame = 0;
    for (auto _ : state) {
        const FrameStats s = stats_for(++frame);
        l.time([&] { benchmark::DoNotOptimize(lib().glsrx_match_quality_on_frame(&s)); });
    }
    l.report(state);
}
BENCHMARK(BM_MatchQualityOnFrame);

void BM_MatchQualityStartAndEnd(benchmark::State& state) {
    Latencies l(1 << 20);
    for (auto _ : state) {
        l.time([] { lib().glsrx_match_quality_start_game(MatchQualityConfig{1, 2}); });
        l.time([] { lib().glsrx_match_quality_end_game(); });
    }
    l.report(state);
}
BENCHMARK(BM_MatchQualityStartAndEnd);

void BM_InputSuggestionsStartAndEnd(benchmark::State& state) {
    const InputSuggestionsConfig config{1, 0, 3, 2, 0, 1};
    Latencies l(1 << 20);
    for (auto _ : state) {
        l.time([&] { lib().glsrx_input_suggestions_start_game(&config); });
        l.time([] { lib().glsrx_input_suggestions_end_game(); });
    }
    l.report(state);
}
BENCHMARK(BM_InputSuggestionsStartAndEnd);

void BM_OnLocalFrame(benchmark::State& state) {
    start_games();
    Latencies l(1 << 20);
    std::int32_t frame = 100;
    for (auto _ : state) {
        ++frame;
        const LocalFrameInfo info = local_for(frame, static_cast<std::uint8_t>(frame % 2));
        l.time([&] { benchmark::DoNotOptimize(lib().glsrx_input_suggestions_on_local_frame(&info)); });
    }
    l.report(state);
}
BENCHMARK(BM_OnLocalFrame);

void BM_OnAdapterReport(benchmark::State& state) {
    start_games();
    const LocalFrameInfo info = local_for(100, 0);
    static_cast<void>(lib().glsrx_input_suggestions_on_local_frame(&info));
    Latencies l(1 << 20);
    int step = 0;
    for (auto _ : state) {
        ++step;
        const Report r = report_for(info.poll_time + static_cast<std::uint64_t>(step % 2), step);
        l.time([&] {
            benchmark::DoNotOptimize(
                lib().glsrx_input_suggestions_on_adapter_report(r.times.data(), r.bytes.data(), r.bytes.size()));
        });
    }
    l.report(state);
}
BENCHMARK(BM_OnAdapterReport);

void BM_OnRemoteSuggestion(benchmark::State& state) {
    start_games();
    fill_ring(1000);
    Latencies l(1 << 20);
    std::uint32_t i = 0;
    const GameInput s = input_for(5);
    for (auto _ : state) {
        ++i;
        l.time([&] { lib().glsrx_input_suggestions_on_remote_suggestion(0, 1001 + static_cast<std::int32_t>(i % 120), i, &s); });
    }
    l.report(state);
}
BENCHMARK(BM_OnRemoteSuggestion);

// A real input with a full ring: each one scores and prunes, so the ring is refilled untimed.
void BM_OnRemoteInputFullRing(benchmark::State& state) {
    start_games();
    Latencies l(1 << 16);
    std::int32_t frame = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        lib().glsrx_input_suggestions_reset_remote(0);
        fill_ring(frame);
        const GameInput real = input_for(frame + 1);
        state.ResumeTiming();
        l.time([&] { lib().glsrx_input_suggestions_on_remote_input(0, frame + 1, &real); });
        frame += 200;
    }
    l.report(state);
}
BENCHMARK(BM_OnRemoteInputFullRing);

void BM_ResetRemote(benchmark::State& state) {
    start_games();
    Latencies l(1 << 20);
    for (auto _ : state) l.time([] { lib().glsrx_input_suggestions_reset_remote(1); });
    l.report(state);
}
BENCHMARK(BM_ResetRemote);

void BM_FillPredictionsFullRing(benchmark::State& state) {
    start_games();
    fill_ring(1000);
    const PredictionInput given{input_for(1), 9};
    std::array<PredictionInput, 7> out{};
    Latencies l(1 << 20);
    std::int32_t k = 0;
    for (auto _ : state) {
        const std::int32_t frame = 1000 + (k++ % 115);
        l.time([&] { lib().glsrx_input_suggestions_fill_predictions(0, frame, 0, &given, out.data(), sizeof out); });
        benchmark::DoNotOptimize(out);
    }
    l.report(state);
}
BENCHMARK(BM_FillPredictionsFullRing);

// Everything the emulator calls in one frame with three remote players: the judge, the committed
// input and the poll, 16 adapter reports, and per remote player its suggestion, its real input and
// the predictions.
void one_frame(std::int32_t frame) {
    const FrameStats s = stats_for(frame);
    benchmark::DoNotOptimize(lib().glsrx_match_quality_on_frame(&s));
    LocalFrameInfo info = local_for(frame - 1, 0);
    benchmark::DoNotOptimize(lib().glsrx_input_suggestions_on_local_frame(&info));
    info = local_for(frame, 1);
    benchmark::DoNotOptimize(lib().glsrx_input_suggestions_on_local_frame(&info));
    for (int r = 0; r < 16; ++r) {
        const Report rep = report_for(info.poll_time + static_cast<std::uint64_t>(r % 2), frame + r);
        benchmark::DoNotOptimize(
            lib().glsrx_input_suggestions_on_adapter_report(rep.times.data(), rep.bytes.data(), rep.bytes.size()));
    }
    const PredictionInput given{input_for(frame), 7};
    std::array<PredictionInput, 7> out{};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const GameInput sug = input_for(frame + 3 + i);
        lib().glsrx_input_suggestions_on_remote_suggestion(i, frame + 3, static_cast<std::uint32_t>(frame), &sug);
        const GameInput real = input_for(frame + i);
        lib().glsrx_input_suggestions_on_remote_input(i, frame, &real);
        lib().glsrx_input_suggestions_fill_predictions(i, frame, 0, &given, out.data(), sizeof out);
    }
    benchmark::DoNotOptimize(out);
}

void BM_OneFrameThreeRemotePlayers(benchmark::State& state) {
    start_games();
    Latencies l(1 << 20);
    std::int32_t frame = 100;
    for (auto _ : state) {
        ++frame;
        l.time([&] { one_frame(frame); });
    }
    l.report(state);
}
BENCHMARK(BM_OneFrameThreeRemotePlayers);

// The game thread at 60 Hz and the adapter thread at 1 kHz for three seconds; each call timed.
void BM_TwoThreadsAtTheirRealRates(benchmark::State& state) {
    for (auto _ : state) {
        start_games();
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> poll_time{10000};
        Latencies adapter_calls(4000);
        std::thread adapter([&] {
            auto next = Clock::now();
            int step = 0;
            while (!done.load()) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
                const Report r = report_for(poll_time.load() + static_cast<std::uint64_t>(step % 2), step);
                ++step;
                adapter_calls.time([&] {
                    benchmark::DoNotOptimize(
                        lib().glsrx_input_suggestions_on_adapter_report(r.times.data(), r.bytes.data(), r.bytes.size()));
                });
            }
        });
        Latencies frames(200);
        auto next = Clock::now();
        for (std::int32_t frame = 100; frame < 100 + 180; ++frame) {
            next += std::chrono::microseconds(16683);
            std::this_thread::sleep_until(next);
            poll_time.store(static_cast<std::uint64_t>(frame) * 100);
            frames.time([&] { one_frame(frame); });
        }
        done = true;
        adapter.join();
        frames.report(state, "frame_");
        adapter_calls.report(state, "adapter_");
    }
}
BENCHMARK(BM_TwoThreadsAtTheirRealRates)->Iterations(bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
