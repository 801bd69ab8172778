// Decoding a 3-minute stereo song (32 kHz, blocks of 0x10000 bytes as the game's streams have):
// samples a second on one thread and on a pool of all usable cores, and the time from a song's start
// message to its first sample reaching the audio output (disc read, parse, decode; a plain disc
// image in the page cache, a sink that takes the first sample at once).
//
// Reference: one thread's decode is the baseline of the pooled speed-up; the start-to-first-sample
// time is compared with the decode alone. The decoder's processor time on one thread is set side
// by side with ffmpeg's DSP-ADPCM decoder (adpcm_thp, through its GENH demuxer) over the same
// frames, run as a user would (`ffmpeg -threads 1 -f genh -i song.genh -f null -`), less
// ffmpeg's own start-up (the same command on one packet of frames). Each song decodes into the
// buffer of the song before it, as a player reuses it.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "bench/bench_support.h"
#include "common/cores.h"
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
    std::vector<std::int16_t> buffer;
    for (auto _ : state) {
        auto decoded = hps_audio::decode_hps(*hps, pool, std::move(buffer));
        samples += decoded->samples().size();
        benchmark::DoNotOptimize(decoded->samples().data());
        buffer = std::move(*decoded).take_samples();
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

void BM_DecodeThreeMinuteSong_OneThread(benchmark::State& state) { decode_on(state, 1); }
BENCHMARK(BM_DecodeThreeMinuteSong_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeThreeMinuteSong_AllCores(benchmark::State& state) {
    decode_on(state, static_cast<unsigned>(common::usable_cores()));
}
BENCHMARK(BM_DecodeThreeMinuteSong_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void put_le32(std::ofstream& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    out.write(bytes, 4);
}

// The song's frames as a GENH file for ffmpeg: each block's left frames, then as many right
// frames (the ones the decoder plays), in packets of one block; the coefficient tables of both
// channels in the header. At most `block_limit` blocks, the whole `repeat` times over.
void write_genh(const hps_audio::Hps& hps, const std::filesystem::path& path, std::size_t block_limit,
                std::size_t repeat) {
    constexpr std::uint32_t kStart = 0x100;
    constexpr std::uint32_t kCoefficients = 0x60;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("GENH", 4);
    put_le32(out, 2);                                                          // channels
    put_le32(out, static_cast<std::uint32_t>(8 * kFramesPerChannelPerBlock));  // bytes per channel per packet
    put_le32(out, hps.sample_rate);
    put_le32(out, 0);  // loop start
    std::size_t frames = 0;
    for (std::size_t i = 0; i < hps.blocks.size() && i < block_limit; ++i) frames += hps.blocks[i].frame_count / 2;
    put_le32(out, static_cast<std::uint32_t>(14 * frames * repeat));  // samples per channel
    put_le32(out, 12);                                       // DSP-ADPCM
    put_le32(out, kStart);
    put_le32(out, kStart);  // header size
    put_le32(out, kCoefficients);
    put_le32(out, kCoefficients + 32);
    for (int i = 0; i < 4; ++i) put_le32(out, 0);  // not interleaved per frame, tables not split
    out.seekp(kCoefficients);
    for (const auto& channel : hps.channels)
        for (const auto& [c1, c2] : channel.coefficients)
            for (const std::int16_t c : {c1, c2}) {
                const char be[2] = {static_cast<char>(static_cast<std::uint16_t>(c) >> 8), static_cast<char>(c)};
                out.write(be, 2);
            }
    out.seekp(kStart);
    for (std::size_t r = 0; r < repeat; ++r) {
        for (std::size_t i = 0; i < hps.blocks.size() && i < block_limit; ++i) {
            const auto bytes = hps.frame_bytes(hps.blocks[i]);
            const std::size_t half = 8 * (hps.blocks[i].frame_count / 2);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(half));
            out.write(reinterpret_cast<const char*>(bytes.data() + half), static_cast<std::streamsize>(half));
        }
    }
}

// Processor time (user and system) of this process's waited-for children so far, in seconds.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ffmpeg's processor time to decode `path` to nothing on one thread; negative when it failed.
double ffmpeg_cpu_seconds(const std::filesystem::path& path) {
    const double before = children_cpu_seconds();
    const bool ran = bench::run_quietly({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                                         "-f", "genh", "-i", path.string(), "-f", "null", "-"});
    return ran ? children_cpu_seconds() - before : -1;
}

void BM_DecodeOneThreadAgainstFfmpeg(benchmark::State& state) {
    const auto hps = hps_audio::Hps::parse(three_minute_song());
    bench::TempDir dir("music_decode_bench");
    const auto song = dir / "song.genh";
    const auto one_packet = dir / "one_packet.genh";
    // ffmpeg gets the song 8 times over, so that its start-up, taken off, weighs little.
    constexpr std::size_t kRepeat = 8;
    write_genh(*hps, song, hps->blocks.size(), kRepeat);
    write_genh(*hps, one_packet, 1, 1);
    if (ffmpeg_cpu_seconds(one_packet) < 0) {
        state.SkipWithError("skipped: no ffmpeg to compare with (install the ffmpeg package)");
        for (auto _ : state) {
        }
        return;
    }
    boost::asio::thread_pool pool(1);
    std::vector<std::int16_t> buffer;
    std::size_t samples = 0;
    for (const auto& block : hps->blocks) samples += hps_audio::interleaved_samples_of(block.frame_count);
    // Processor time per sample (both channels counted), in ns.
    const auto ours_once = [&] {
        const double before = bench::process_cpu_seconds();
        auto decoded = hps_audio::decode_hps(*hps, pool, std::move(buffer));
        const double cpu = bench::process_cpu_seconds() - before;
        buffer = std::move(*decoded).take_samples();
        return cpu * 1e9 / static_cast<double>(samples);
    };
    const auto reference_once = [&] {
        const double startup = ffmpeg_cpu_seconds(one_packet);
        const double whole = ffmpeg_cpu_seconds(song);
        if (startup < 0 || whole < 0) state.SkipWithError("ffmpeg failed on the GENH file");
        return (whole - startup) * 1e9 / static_cast<double>(kRepeat * samples);
    };
    bench::Pairs pairs;
    for (auto _ : state) {
        double reference = pairs.reference_first() ? reference_once() : 0;
        const double ours = ours_once();
        if (!pairs.reference_first()) reference = reference_once();
        state.SetIterationTime(ours * static_cast<double>(samples) / 1e9);
        pairs.add(ours, reference);
    }
    pairs.report(state, "decode_ns_per_sample", "ffmpeg_ns_per_sample");
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_DecodeOneThreadAgainstFfmpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(11));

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
    // As the real output does: the stopped song's buffer goes back to the player.
    std::vector<std::int16_t> stop() override {
        if (!playing_) return {};
        return std::move(*std::exchange(playing_, nullptr)).take_samples();
    }
    common::Result<void> append(std::unique_ptr<hps_audio::DecodedHpsAudioSource> source) override {
        benchmark::DoNotOptimize(source->next_sample());
        playing_ = std::move(source);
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
    std::unique_ptr<hps_audio::DecodedHpsAudioSource> playing_;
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
    options.open_output = [first](std::stop_token) -> common::Result<std::unique_ptr<jukebox::AudioSink>> {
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
