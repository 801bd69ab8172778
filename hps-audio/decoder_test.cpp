// DSP-ADPCM decoding: the frame arithmetic on hand-worked values, block interleaving, the parallel
// decode of whole songs against the fixture encoder, and the loop point.

#include "hps-audio/decoder.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "testing/music/hps_writer.h"

namespace {

using hps_audio::ChannelInfo;
using hps_audio::HistoryPair;
using hps_audio::Hps;
using music_fixtures::HpsBlockSpec;
using music_fixtures::HpsSpec;
using music_fixtures::raw_frame;

// Copies the frame's bytes into a vector so it can be passed as the span decode_channel takes, or
// joined with other frames into a longer run.
std::vector<std::uint8_t> bytes_of(const music_fixtures::EncodedFrame& f) { return {f.bytes.begin(), f.bytes.end()}; }

// The other seven pairs stay (0, 0), so a header that names any other index predicts nothing from
// the history.
ChannelInfo channel_with(std::size_t index, std::int16_t c1, std::int16_t c2) {
    ChannelInfo info;
    info.coefficients[index] = {c1, c2};
    return info;
}

// Each case checks only the first sample of a frame whose other 13 nibbles are 0. For example,
// "scale 4, nibble 7" has header 0x02: predictor 0, scale 1 << 2 = 4, all-zero coefficients, so
// the sample is 7 × 4 = 28. The same frame is then decoded through the block path for both
// channels.
TEST(DecodeChannel, FrameArithmetic) {
    struct Case {
        const char* name;
        std::uint8_t header;
        int nibble;
        ChannelInfo channel;
        HistoryPair history;
        // Expected at out[0] and, for the block path, at interleaved positions 0 and 1.
        std::int16_t first_sample;
    } cases[] = {
        {"scale 4, nibble 7", 0x02, 7, {}, {}, 28},
        {"scale 4, nibble -8 takes the floor", 0x02, -8, {}, {}, -32},
        {"predictor 1 from the history", 0x10, 0, channel_with(1, 2048, 0), {1000, 0}, 1000},
        {"second coefficient", 0x30, 0, channel_with(3, 0, -1024), {0, 400}, -200},
        // The rounding term decides: 1024 × 3 = 3072, and (3072 + 1024) >> 11 = 2 where 3072 >> 11
        // alone is 1; for -3, (-3072 + 1024) >> 11 = -1 where -3072 >> 11 alone is -2.
        {"half-way rounds up", 0x40, 0, channel_with(4, 1024, 0), {3, 0}, 2},
        {"half-way rounds up below zero", 0x40, 0, channel_with(4, 1024, 0), {-3, 0}, -1},
        // (3 × 1) << 11 = 6144; 6144 - 1023 × 1 + 1024 = 6145, >> 11 = 3 (without it: 5121 >> 11 = 2).
        {"rounding lifts a sum just short of a whole step", 0x50, 3, channel_with(5, -1023, 0), {1, 0}, 3},
        {"header 0x7F uses pair 7 with scale 1 << 15", 0x7F, 1, {}, {}, 32767},
        {"clamps above", 0x0F, 7, {}, {}, 32767},
        {"clamps below", 0x0F, -8, {}, {}, -32768},
        // 7 × 2^15 × 2^11 + 2 × 32767 × 32767 is past 2^31: the sum wraps before the shift.
        {"wrapping sum", 0x0F, 7, channel_with(0, 32767, 32767), {32767, 32767}, -32768},
    };
    for (const auto& c : cases) {
        std::array<int, 14> nibbles{};
        nibbles.fill(0);
        nibbles[0] = c.nibble;
        // A copy, because decode_channel updates the history in place and the case is const.
        HistoryPair history = c.history;
        std::vector<std::int16_t> out;
        // The expected<void> converts to true only when decoding succeeded.
        ASSERT_TRUE(hps_audio::decode_channel(bytes_of(raw_frame(c.header, nibbles)), history, c.channel, out)) << c.name;
        ASSERT_EQ(out.size(), 14u) << c.name;
        EXPECT_EQ(out[0], c.first_sample) << c.name;

        // The same frame for both channels of a block: songs decode through the block decoder's
        // own two-channel loop.
        HpsSpec spec;
        // Every channel of the spec gets the case's coefficient table, so left and right predict
        // exactly as the direct call did.
        for (auto& coefficients : spec.coefficients)
            for (std::size_t i = 0; i < 8; ++i)
                coefficients.pairs[i] = {c.channel.coefficients[i].c1, c.channel.coefficients[i].c2};
        HpsBlockSpec block;
        // Two frames split into one per channel, since a block's first half of frames is channel
        // 0. That gives interleaved_samples_of(2) = 2 × 14 × 1 = 28 samples.
        block.frames = {raw_frame(c.header, nibbles), raw_frame(c.header, nibbles)};
        // Written into the block header, so the histories the parser reads back equal the ones the
        // direct call started from.
        block.left_history = block.right_history = {c.history.hist1, c.history.hist2};
        spec.blocks = {block};
        const auto hps = Hps::parse(music_fixtures::write_hps(spec));
        ASSERT_TRUE(hps.has_value()) << c.name;
        const auto interleaved = hps_audio::decode_hps_block(*hps, hps->blocks[0]);
        ASSERT_TRUE(interleaved.has_value()) << c.name;
        ASSERT_EQ(interleaved->size(), 28u) << c.name;
        EXPECT_EQ((*interleaved)[0], c.first_sample) << c.name << ", left of the block";
        EXPECT_EQ((*interleaved)[1], c.first_sample) << c.name << ", right of the block";
    }
}

// Header 0x2F is predictor 2 with scale 1 << 15, so nibble 7 gives 7 × 32768 = 229376, clamped to
// 32767. The next sample is (2048 × 32767 + 1024) >> 11 = 32767, and so on. The final history
// shows the clamped value, not 229376, is what is carried.
TEST(DecodeChannel, ClampedSamplesBecomeTheHistory) {
    // Predictor 2 = (2048, 0): each sample repeats the one before; start from a clamped one.
    const auto channel = channel_with(2, 2048, 0);
    std::array<int, 14> nibbles{};
    nibbles[0] = 7;
    HistoryPair history{};
    std::vector<std::int16_t> out;
    ASSERT_TRUE(hps_audio::decode_channel(bytes_of(raw_frame(0x2F, nibbles)), history, channel, out));
    for (const auto s : out) EXPECT_EQ(s, 32767);
    EXPECT_EQ(history, (HistoryPair{32767, 32767}));
}

// The first frame is valid, so partial output would leave 14 samples in `out`; the test expects
// none. Header 0x80 gives index 8, 0x9A gives 9 and 0xFF gives 15.
TEST(DecodeChannel, PredictorIndexAbove7FailsAndDiscardsTheChannel) {
    for (const std::uint8_t header : {0x80, 0x9A, 0xFF}) {
        auto frames = bytes_of(raw_frame(0x00));
        const auto bad = bytes_of(raw_frame(header));
        frames.insert(frames.end(), bad.begin(), bad.end());
        HistoryPair history{};
        std::vector<std::int16_t> out;
        const auto r = hps_audio::decode_channel(frames, history, {}, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().index, header >> 4);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(hps_audio::debug_string(hps_audio::HpsDecodeError{8}), "InvalidCoefficientIndex(8)");
}

// The EXPECT records a failure when the fixture does not parse.
Hps parse(const HpsSpec& spec) {
    auto hps = Hps::parse(music_fixtures::write_hps(spec));
    EXPECT_TRUE(hps.has_value());
    return std::move(*hps);
}

// For 4 frames, channel 0 gets the 2 plus frames and channel 1 the 2 minus frames. For 5 frames,
// channel 0 still gets 2 (5 / 2) and channel 1 gets 3, and its third frame is not played. Either
// way there are 2 × 14 × 2 = 56 samples.
TEST(DecodeBlock, InterleavesAsManyPairsAsTheShorterChannelHas) {
    for (const std::size_t frames : {std::size_t{4}, std::size_t{5}}) {
        HpsSpec spec;
        // With pair 0 at (0, 0), each sample is nibble × scale alone: header 0x0A is scale 1024,
        // so samples alternate 1024 and -1024.
        spec.coefficients[0].pairs[0] = {0, 0};
        HpsBlockSpec block;
        // Channel 0 plays nibble 1 at scale 1 << 10 (sample 1024), channel 1 nibble -1.
        std::array<int, 14> plus{}, minus{};
        plus.fill(1);
        minus.fill(-1);
        for (std::size_t i = 0; i < frames / 2; ++i) block.frames.push_back(raw_frame(0x0A, plus));
        for (std::size_t i = frames / 2; i < frames; ++i) block.frames.push_back(raw_frame(0x0A, minus));
        spec.blocks = {block};
        const auto hps = parse(spec);
        const auto samples = hps_audio::decode_hps_block(hps, hps.blocks[0]);
        ASSERT_TRUE(samples.has_value());
        ASSERT_EQ(samples->size(), 56u) << frames << " frames";
        for (std::size_t i = 0; i < samples->size(); ++i) EXPECT_EQ((*samples)[i], i % 2 == 0 ? 1024 : -1024) << i;
    }
}

// Block 0 has no frames and block 1 has one (index 7, valid): 1 / 2 = 0 pairs each. Only block 2's
// two frames produce output, 28 samples for the whole song.
TEST(DecodeBlock, BlocksOfNoneOrOneFrameGiveNoSamples) {
    HpsSpec spec;
    spec.blocks.resize(3);
    spec.blocks[1].frames = {raw_frame(0x7F)};
    spec.blocks[2].frames = {raw_frame(0x00), raw_frame(0x00)};
    // The last block points back at block 0.
    spec.loop_to_block = 0;
    const auto hps = parse(spec);
    ASSERT_EQ(hps.blocks.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto samples = hps_audio::decode_hps_block(hps, hps.blocks[i]);
        ASSERT_TRUE(samples.has_value()) << i;
        EXPECT_TRUE(samples->empty()) << i;
    }
    const auto decoded = hps_audio::decode_hps(hps);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->samples().size(), 28u);
}

// Three frames give channel 0 one frame and channel 1 two, so only 28 samples would be played. The
// third frame's index 8 still fails the block.
TEST(DecodeBlock, TheUnplayedLastFrameIsStillChecked) {
    HpsSpec spec;
    HpsBlockSpec block;
    block.frames = {raw_frame(0x00), raw_frame(0x00), raw_frame(0x80)};
    spec.blocks = {block};
    const auto hps = parse(spec);
    const auto samples = hps_audio::decode_hps_block(hps, hps.blocks[0]);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().index, 8);
}

TEST(DecodeHps, SineSongsDecodeToWhatTheEncoderPredictsOnAnyPool) {
    const std::uint32_t rate = 32000;
    const auto left = music_fixtures::sine(440.0, rate, 0.5, rate / 2);
    const auto right = music_fixtures::sine(660.0, rate, 0.25, rate / 2);
    const auto song = music_fixtures::encode_song(left, right, rate, 100, std::size_t{3});
    auto hps = Hps::parse(song.hps);
    ASSERT_TRUE(hps.has_value());
    ASSERT_GT(hps->blocks.size(), 10u);

    // The samples must match the encoder's for 1, 3 and 16 threads, so the result cannot depend on
    // how blocks are spread over the pool.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
        boost::asio::thread_pool pool(threads);
        const auto decoded = hps_audio::decode_hps(*hps, pool);
        // Waits for the pool's threads to end before the pool is destroyed at the end of the
        // iteration.
        pool.join();
        ASSERT_TRUE(decoded.has_value()) << threads;
        EXPECT_EQ(decoded->samples(), song.expected) << threads << " threads";
        EXPECT_EQ(decoded->loop_start(), song.expected_loop_start);
        EXPECT_EQ(decoded->sample_rate(), rate);
        EXPECT_EQ(decoded->channel_count(), 2u);
    }

    // The encoder is the tests' own model; how close its output is to the input shows the model is
    // not trivially wrong in the same way as the decoder.
    std::vector<std::int16_t> l, r;
    // Even positions of the interleaved samples are the left channel, odd ones the right.
    for (std::size_t i = 0; i < song.expected.size(); i += 2) {
        l.push_back(song.expected[i]);
        r.push_back(song.expected[i + 1]);
    }
    EXPECT_GT(music_fixtures::snr_db(left, l), 30.0);
    EXPECT_GT(music_fixtures::snr_db(right, r), 30.0);
}

// Block 17's second frame belongs to channel 1 and has index 0xA; block 30's first frame has index
// 9. The reported error must be block 17's, the first in stream order, whichever thread finishes
// first.
TEST(DecodeHps, AnyBadBlockFailsTheWholeSongWithTheFirstBadBlocksError) {
    HpsSpec spec;
    for (int i = 0; i < 40; ++i) {
        HpsBlockSpec b;
        b.frames = {raw_frame(0x00), raw_frame(0x00)};
        spec.blocks.push_back(b);
    }
    spec.blocks[17].frames[1] = raw_frame(0xA0);
    spec.blocks[30].frames[0] = raw_frame(0x90);
    const auto hps = parse(spec);
    const auto decoded = hps_audio::decode_hps(hps);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().index, 0xA);
}

TEST(DecodeHps, LoopStartCountsTheFramesOfTheBlocksBeforeTheLoopBlock) {
    struct Case {
        std::vector<std::size_t> frames;  // of each block; the last points back at block `loop`
        std::size_t loop;
        std::size_t loop_start;
        std::size_t samples;
    } cases[] = {
        {{10, 12, 4}, 2, 308, 140 + 168 + 56},
        // Odd counts: every frame counts, also the unplayed last one of channel 1, so the loop
        // starts at 14 × (5 + 7) = 168, not at the 56 + 84 = 140 samples the blocks gave.
        {{5, 7, 4}, 2, 168, 56 + 84 + 56},
        {{3, 4}, 1, 42, 28 + 56},
        {{2, 3, 2}, 0, 0, 28 + 28 + 28},
    };
    // For {10, 12, 4} looping to block 2: loop_start = 14 × (10 + 12) = 308, and the samples are 2
    // × 14 × 5 + 2 × 14 × 6 + 2 × 14 × 2 = 140 + 168 + 56. For {3, 4} looping to block 1: 14 × 3 =
    // 42.
    for (const auto& c : cases) {
        HpsSpec spec;
        for (const std::size_t frames : c.frames) {
            HpsBlockSpec b;
            b.frames.assign(frames, raw_frame(0x00));
            spec.blocks.push_back(b);
        }
        spec.loop_to_block = c.loop;
        const auto hps = parse(spec);
        ASSERT_EQ(hps.loop_block, std::optional<std::size_t>(c.loop));
        const auto decoded = hps_audio::decode_hps(hps);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->loop_start(), std::optional<std::size_t>(c.loop_start)) << c.frames.size() << " blocks";
        EXPECT_EQ(decoded->samples().size(), c.samples) << c.frames.size() << " blocks";
    }
}

// The process-wide pool has a thread per core this process may run on: under a narrowed affinity
// mask (taskset, a cgroup cpuset) more threads than cores would only wait for one another. The
// count is taken in a child process whose mask is cut to at most two of the cores it had.
TEST(DecodeHps, TheProcessPoolHasAThreadPerUsableCore) {
    cpu_set_t had;
    CPU_ZERO(&had);
    ASSERT_EQ(::sched_getaffinity(0, sizeof had, &had), 0);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    int kept = 0;
    // Keeps the first one or two cores set in the mask, so `kept` is 1 on a single-core mask and 2
    // otherwise.
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &had)) {
            CPU_SET(cpu, &narrowed);
            ++kept;
        }
    ASSERT_GT(kept, 0);
    // Only the child's mask is narrowed; the test process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 100 marks a failed affinity call. It can never equal `kept`, so the
        // expectation then fails. The count below is capped at 99 to stay under it and fit the
        // 8-bit exit status.
        if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) ::_exit(100);
        ::_exit(static_cast<int>(std::min(hps_audio::process_decode_pool_size(), 99u)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when the child was killed by a signal instead of exiting.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kept) << "threads for " << kept << " usable cores";
}

}  // namespace
