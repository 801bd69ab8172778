#include "hps-audio/decoder.h"

#include <algorithm>
#include <pthread.h>

#include <latch>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/cores.h"

namespace hps_audio {
namespace {

// Decodes `frames` of one channel, writing every `stride`-th slot of `out` from the start, at most
// `playable` frames' worth; frames past `playable` are only checked. The arithmetic is the
// format's own: 32-bit, wrapping, then an arithmetic shift and a clamp to 16 bits.
std::expected<void, HpsDecodeError> decode_frames(std::span<const std::uint8_t> frames, HistoryPair history,
                                                  const ChannelInfo& channel, std::int16_t* out, std::size_t stride,
                                                  std::size_t playable) {
    std::int32_t h1 = history.hist1;
    std::int32_t h2 = history.hist2;
    const std::size_t count = frames.size() / kFrameSize;
    for (std::size_t f = 0; f < count; ++f) {
        const std::uint8_t header = frames[f * kFrameSize];
        if (header >= 0x80) return std::unexpected(HpsDecodeError{static_cast<std::uint8_t>(header >> 4)});
        if (f >= playable) continue;
        const auto [c1, c2] = channel.coefficients[header >> 4];
        const std::uint32_t scale = 1u << (header & 0x0F);
        for (std::size_t b = 1; b < kFrameSize; ++b) {
            const std::uint8_t byte = frames[f * kFrameSize + b];
            for (const int nibble : {byte >> 4, byte & 0x0F}) {
                const std::int32_t n = nibble >= 8 ? nibble - 16 : nibble;
                // Unsigned: the sum is defined to wrap at 32 bits.
                const std::uint32_t v = (static_cast<std::uint32_t>(n) * scale << 11) +
                                        static_cast<std::uint32_t>(std::int32_t{c1} * h1) +
                                        static_cast<std::uint32_t>(std::int32_t{c2} * h2) + 1024u;
                const std::int32_t sample = std::clamp<std::int32_t>(static_cast<std::int32_t>(v) >> 11, -32768, 32767);
                h2 = h1;
                h1 = sample;
                *out = static_cast<std::int16_t>(sample);
                out += stride;
            }
        }
    }
    return {};
}

// The first frame header of `frames` that names no predictor (8..15), in frame order.
std::expected<void, HpsDecodeError> check_headers(std::span<const std::uint8_t> frames) {
    for (std::size_t at = 0; at + kFrameSize <= frames.size(); at += kFrameSize)
        if (frames[at] >= 0x80) return std::unexpected(HpsDecodeError{static_cast<std::uint8_t>(frames[at] >> 4)});
    return {};
}

// One channel's decoding state through a frame: its predictor, scale and last two samples.
struct ChannelState {
    std::int32_t c1 = 0;
    std::int32_t c2 = 0;
    unsigned shift = 0;  // 11 + the frame's scale exponent
    std::int32_t h1 = 0;
    std::int32_t h2 = 0;

    void start_frame(std::uint8_t header, const ChannelInfo& channel) {
        c1 = channel.coefficients[header >> 4].c1;
        c2 = channel.coefficients[header >> 4].c2;
        shift = 11 + (header & 0x0F);
    }
    // The format's arithmetic: 32-bit, wrapping (hence unsigned), then an arithmetic shift and a
    // clamp to 16 bits. `nibble` is sign-extended already.
    std::int16_t next(std::int32_t nibble) {
        const std::uint32_t v = (static_cast<std::uint32_t>(nibble) << shift) + static_cast<std::uint32_t>(c1 * h1) +
                                static_cast<std::uint32_t>(c2 * h2) + 1024u;
        const std::int32_t sample = std::clamp<std::int32_t>(static_cast<std::int32_t>(v) >> 11, -32768, 32767);
        h2 = h1;
        h1 = sample;
        return static_cast<std::int16_t>(sample);
    }
};

// The block's interleaved samples into `out`, which holds interleaved_samples_of(frame_count).
// Every header is checked first (left channel's frames, then right's, as they are stored), so the
// decoding loop needs no check and runs both channels side by side: each sample waits for the one
// before it in its channel, and two independent chains keep the processor busy where one would not.
std::expected<void, HpsDecodeError> decode_block_into(const Hps& hps, const HpsBlock& block, std::int16_t* out) {
    const auto frames = hps.frame_bytes(block);
    const std::size_t left_frames = block.frame_count / 2;
    const auto left = frames.first(left_frames * kFrameSize);
    const auto right = frames.subspan(left_frames * kFrameSize);
    if (auto checked = check_headers(left); !checked) return checked;
    if (auto checked = check_headers(right); !checked) return checked;

    ChannelState l{0, 0, 0, block.left.hist1, block.left.hist2};
    ChannelState r{0, 0, 0, block.right.hist1, block.right.hist2};
    // With an odd frame count the right channel's last frame is checked but not played.
    for (std::size_t f = 0; f < left_frames; ++f) {
        const std::uint8_t* lf = left.data() + f * kFrameSize;
        const std::uint8_t* rf = right.data() + f * kFrameSize;
        l.start_frame(lf[0], hps.channels[0]);
        r.start_frame(rf[0], hps.channels[1]);
        for (std::size_t b = 1; b < kFrameSize; ++b) {
            const auto lb = static_cast<std::int8_t>(lf[b]);
            const auto rb = static_cast<std::int8_t>(rf[b]);
            out[0] = l.next(lb >> 4);
            out[1] = r.next(rb >> 4);
            out[2] = l.next(static_cast<std::int8_t>(lb << 4) >> 4);
            out[3] = r.next(static_cast<std::int8_t>(rb << 4) >> 4);
            out += 4;
        }
    }
    return {};
}

}  // namespace

std::string debug_string(const HpsDecodeError& error) {
    return fmt::format("InvalidCoefficientIndex({})", error.index);
}

std::expected<void, HpsDecodeError> decode_channel(std::span<const std::uint8_t> frames, HistoryPair& history,
                                                   const ChannelInfo& channel, std::vector<std::int16_t>& out) {
    const std::size_t count = frames.size() / kFrameSize;
    const std::size_t start = out.size();
    out.resize(start + count * kSamplesPerFrame);
    const auto done = decode_frames(frames, history, channel, out.data() + start, 1, count);
    if (!done) {
        out.resize(start);
        return done;
    }
    if (out.size() - start >= 2) history = HistoryPair{out[out.size() - 1], out[out.size() - 2]};
    return {};
}

std::expected<std::vector<std::int16_t>, HpsDecodeError> decode_hps_block(const Hps& hps, const HpsBlock& block) {
    std::vector<std::int16_t> out(interleaved_samples_of(block.frame_count));
    const auto done = decode_block_into(hps, block, out.data());
    if (!done) return std::unexpected(done.error());
    return out;
}

std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps, boost::asio::thread_pool& pool,
                                                                  std::vector<std::int16_t> buffer) {
    const std::size_t block_count = hps.blocks.size();
    std::vector<std::size_t> starts(block_count + 1, 0);
    for (std::size_t i = 0; i < block_count; ++i)
        starts[i + 1] = starts[i] + interleaved_samples_of(hps.blocks[i].frame_count);
    // Every sample is written below: only growth past the buffer's old size is zeroed first.
    std::vector<std::int16_t> samples = std::move(buffer);
    samples.resize(starts.back());

    // A few contiguous runs of blocks per worker: a stream of many tiny blocks must not become
    // as many tasks.
    const std::size_t workers = common::usable_cores();
    const std::size_t runs = std::min(block_count, workers * 4);
    struct Failure {
        std::size_t block = std::numeric_limits<std::size_t>::max();
        HpsDecodeError error{0};
    };
    std::vector<Failure> failures(runs);
    std::latch done(static_cast<std::ptrdiff_t>(runs));
    const auto run_blocks = [&](std::size_t run) {
        const std::size_t first = block_count * run / runs;
        const std::size_t last = block_count * (run + 1) / runs;
        for (std::size_t i = first; i < last; ++i) {
            const auto decoded = decode_block_into(hps, hps.blocks[i], samples.data() + starts[i]);
            if (!decoded) {
                failures[run] = Failure{i, decoded.error()};
                break;
            }
        }
        done.count_down();
    };
    for (std::size_t run = 0; run < runs; ++run) {
        try {
            boost::asio::post(pool, [&run_blocks, run] { run_blocks(run); });
        } catch (...) {
            // The pool could not take the task (out of memory): the caller decodes that run itself.
            run_blocks(run);
        }
    }
    done.wait();

    const auto first_failure =
        std::min_element(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.block < b.block; });
    if (first_failure != failures.end() && first_failure->block != std::numeric_limits<std::size_t>::max())
        return std::unexpected(first_failure->error);

    std::optional<std::size_t> loop_start;
    if (hps.loop_block) {
        std::size_t frames_before = 0;
        for (std::size_t i = 0; i < *hps.loop_block; ++i) frames_before += hps.blocks[i].frame_count;
        loop_start = kSamplesPerFrame * frames_before;
    }
    return DecodedHpsAudioSource(std::move(samples), loop_start, hps.sample_rate, hps.channel_count);
}

boost::asio::thread_pool& process_decode_pool() {
    // Never destroyed: the library outlives every player thread that may still be decoding.
    // Made on a thread of its own: new threads take the name of the thread that starts them, and
    // the pool's must not pass for the thread that happened to decode first.
    static boost::asio::thread_pool* const pool = [] {
        boost::asio::thread_pool* made = nullptr;
        std::thread([&made] {
            pthread_setname_np(pthread_self(), "GlissoHpsDecode");
            made = new boost::asio::thread_pool(process_decode_pool_size());
        }).join();
        return made;
    }();
    return *pool;
}

// The cores this process may run on (its affinity mask), not all the machine has: threads beyond
// them only wait for one another.
unsigned process_decode_pool_size() { return static_cast<unsigned>(common::usable_cores()); }

std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps, boost::asio::thread_pool& pool) {
    return decode_hps(hps, pool, {});
}

std::expected<DecodedHpsAudioSource, HpsDecodeError> decode_hps(const Hps& hps) {
    return decode_hps(hps, process_decode_pool(), {});
}

}  // namespace hps_audio
