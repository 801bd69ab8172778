// Decoding a 3-minute stereo song (32 kHz, blocks of 0x10000 bytes as the game's streams have):
// samples a second on one thread and on the pool of all cores, and the time from a song's start
// message to its first sample reaching the audio output (disc read, parse, decode; a plain disc
// image in the page cache, a sink that takes the first sample at once).
//
// Reference: one thread's decode is the baseline of the pooled speed-up; the start-to-first-sample
// time is compared with the decode alone.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "hps-audio/decoder.h"
#include "hps-audio/hps.h"
#include "jukebox/jukebox.h"
#include "testing/music/disc_image.h"
#include "testing/music/hps_writer.h"

namespace {

constexpr std::uint32_t kRate = 32000;
constexpr std::size_t kSeconds = 180;
constexpr std::size_t kFramesPerChannelPerBlock = 0x10000 / 8 / 2;

// Content does not change the decoder's work: random nibbles with valid headers.
const std::vector<std::uint8_t>& three_minute_song() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::mt19937 random(1);
        music_fixtures::HpsSpec spec;
        spec.sample_rate = kRate;
        for (auto& channel : spec.coefficients)
            for (std::size_t i = 0; i < 8; ++i) channel.pairs[i] = {static_cast<std::int16_t>(1024 + 256 * i), -512};
        const std::size_t frames_per_channel = (kSeconds * kRate + 13) / 14;
        for (std::size_t done = 0; done < frames_per_channel; done += kFramesPerChannelPerBlock) {
            music_fixtures::HpsBlockSpec block;
            const std::size_t n = std::min(kFramesPerChannelPerBlock, frames_per_channel - done);
            for (std::size_t f = 0; f < 2 * n; ++f) {
                music_fixtures::EncodedFrame frame;
                for (auto& b : frame.bytes) b = static_cast<std::uint8_t>(random());
                frame.bytes[0] &= 0x7B;  // predictor 0..7, scale up to 1 << 11
                block.frames.push_back(frame);
            }
            spec.blocks.push_back(std::move(block));
        }
        spec.loop_to_block = 0;
        return music_fixtures::write_hps(spec);
    }();
    return bytes;
}

void decode_on(benchmark::State& state, unsigned threads) {
    const auto hps = hps_audio::Hps::parse(three_minute_song());
    boost::asio::thread_pool pool(threads);
    std::size_t samples = 0;
    for (auto _ : state) {
        auto decoded = hps_audio::decode_hps(*hps, pool);
        samples += decoded->samples().size();
        benchmark::DoNotOptimize(decoded->samples().data());
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

void BM_DecodeThreeMinuteSong_OneThread(benchmark::State& state) { decode_on(state, 1); }
BENCHMARK(BM_DecodeThreeMinuteSong_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeThreeMinuteSong_AllCores(benchmark::State& state) {
    decode_on(state, std::max(1u, std::thread::hardware_concurrency()));
}
BENCHMARK(BM_DecodeThreeMinuteSong_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink that notes when the first sample of a song reaches it.
struct FirstSample {
    std::mutex mutex;
    std::condition_variable arrived;
    bool seen = false;
};

class TimingSink final : public jukebox::AudioSink {
public:
    explicit TimingSink(std::shared_ptr<FirstSample> first) : first_(std::move(first)) {}
    void set_volume(float) override {}
    void stop() override {}
    common::Result<void> append(std::unique_ptr<hps_audio::DecodedHpsAudioSource> source) override {
        benchmark::DoNotOptimize(source->next_sample());
        {
            std::lock_guard lock(first_->mutex);
            first_->seen = true;
        }
        first_->arrived.notify_all();
        return {};
    }
    void play() override {}

private:
    std::shared_ptr<FirstSample> first_;
};

void BM_StartSongToFirstSample(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("music_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto iso = dir / "game.iso";
    constexpr std::uint64_t offset = 0x2F000000;
    music_fixtures::DiscImage disc;
    disc.contents = {{offset, three_minute_song()}};
    disc.write_plain(iso);

    auto first = std::make_shared<FirstSample>();
    jukebox::JukeboxOptions options;
    options.open_output = [first]() -> common::Result<std::unique_ptr<jukebox::AudioSink>> {
        return std::make_unique<TimingSink>(first);
    };
    std::optional<jukebox::Jukebox> player;
    player.emplace(*jukebox::Jukebox::create(iso.string(), 100, 100, std::move(options)));
    for (auto _ : state) {
        {
            std::lock_guard lock(first->mutex);
            first->seen = false;
        }
        const auto start = std::chrono::steady_clock::now();
        player->start_song(offset, three_minute_song().size());
        std::unique_lock lock(first->mutex);
        first->arrived.wait(lock, [&] { return first->seen; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    player.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartSongToFirstSample)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
