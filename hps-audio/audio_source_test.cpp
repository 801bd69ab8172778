// The sample source the audio output plays: scaling, looping without end, duration, seeking.

#include "hps-audio/audio_source.h"

#include <gtest/gtest.h>

namespace {

using hps_audio::DecodedHpsAudioSource;

TEST(AudioSource, SamplesBecomeFloatsOver32767AndASourceWithoutLoopEnds) {
    DecodedHpsAudioSource source({32767, -32768, 0, 16384}, std::nullopt, 44100, 2);
    EXPECT_EQ(source.next_sample(), 1.0f);
    // -32768 has no positive counterpart, so it scales slightly below -1.0.
    EXPECT_EQ(source.next_sample(), -32768.0f / 32767.0f);
    EXPECT_LT(*DecodedHpsAudioSource({-32768}, std::nullopt, 1, 2).next_sample(), -1.0f);
    EXPECT_EQ(source.next_sample(), 0.0f);
    EXPECT_EQ(source.next_sample(), 16384.0f / 32767.0f);
    // Once ended, the source keeps returning nothing.
    EXPECT_EQ(source.next_sample(), std::nullopt);
    EXPECT_EQ(source.next_sample(), std::nullopt);
}

TEST(AudioSource, ALoopingSourceRepeatsFromItsLoopStartWithoutEnd) {
    // Loop start 2: after the sixth sample, play resumes at the value 3.
    DecodedHpsAudioSource one({1, 2, 3, 4, 5, 6}, std::size_t{2}, 32000, 2);
    DecodedHpsAudioSource bulk({1, 2, 3, 4, 5, 6}, std::size_t{2}, 32000, 2);
    std::vector<float> expected;
    // Multiplying back by 32767 turns the samples into the small integers they came from, for
    // comparison.
    for (int i = 0; i < 20; ++i) expected.push_back(*one.next_sample() * 32767.0f);
    EXPECT_EQ(expected, (std::vector<float>{1, 2, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4}));
    std::vector<float> read(20);
    // A single read of 20 wraps in chunks and must match the one-by-one sequence.
    EXPECT_EQ(bulk.read(read), 20u);
    for (auto& f : read) f *= 32767.0f;
    EXPECT_EQ(read, expected);
    // 20 = 6 + 4 + 4 + 4 + 2, so both end at position 4.
    EXPECT_EQ(one.position(), bulk.position());
}

TEST(AudioSource, ALoopStartAtOrPastTheEndEndsTheSource) {
    // 3 equals the sample count and 9 is past it; both stop after three samples.
    for (const std::size_t loop : {std::size_t{3}, std::size_t{9}}) {
        DecodedHpsAudioSource source({1, 2, 3}, loop, 32000, 2);
        std::vector<float> out(10);
        EXPECT_EQ(source.read(out), 3u);
        EXPECT_EQ(source.next_sample(), std::nullopt);
    }
    // With no samples, loop start 0 is already at the end.
    DecodedHpsAudioSource empty({}, std::size_t{0}, 32000, 2);
    EXPECT_EQ(empty.next_sample(), std::nullopt);
}

TEST(AudioSource, DurationAndSeeking) {
    using std::chrono::milliseconds;
    // Durations truncate: 1001 samples at 1000 × 1 is 1001 ms, and 999 at 64000 per second is 15
    // ms.
    struct Case {
        std::size_t samples;
        std::optional<std::size_t> loop;
        std::uint32_t rate;
        std::uint32_t channels;
        std::optional<milliseconds> duration;
    } cases[] = {
        {88200, std::nullopt, 44100, 2, milliseconds(1000)},
        {88200, std::size_t{0}, 44100, 2, std::nullopt},
        {1001, std::nullopt, 1000, 1, milliseconds(1001)},
        {999, std::nullopt, 32000, 2, milliseconds(15)},
        {100, std::nullopt, 0, 2, std::nullopt},
        {100, std::nullopt, 32000, 0, std::nullopt},
        // The rate × channels product is 32-bit: 2^31 × 2 wraps to 0.
        {100, std::nullopt, 0x80000000u, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        const DecodedHpsAudioSource source(std::vector<std::int16_t>(c.samples), c.loop, c.rate, c.channels);
        EXPECT_EQ(source.total_duration(), c.duration) << c.samples << " at " << c.rate;
        // Seeking fails for every source, looping or not.
        EXPECT_FALSE(source.try_seek(milliseconds(0)).has_value());
    }
}

}  // namespace
