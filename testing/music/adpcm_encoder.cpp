/*
 * Encodes 16-bit PCM into 8-byte DSP-ADPCM frames and measures how close the result is.
 * coefficients_for fits one predictor pair to a whole channel and adds seven fixed pairs.
 * encode_frame then searches every pair and scale for each 14-sample frame, using
 * predict_and_store as the exact decoder step. It hands the caller's DecoderState on, so frames
 * must be encoded in order.
 */
#include "testing/music/adpcm_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace music_fixtures {
namespace {

// Decodes one nibble: the nibble is scaled by 2^scale_shift and moved to the 2048-per-unit fixed
// point, both predictions and 1024 for rounding are added, and the sum is shifted down 11 bits and
// clamped. With nibble 3, shift 2, c1 2048, c2 0 and hist1 100 this gives (24576 + 204800 + 1024)
// >> 11 = 112. It also updates the history, so trial calls need a copy of the state.
std::int16_t predict_and_store(int nibble, int scale_shift, int c1, int c2, DecoderState& s) {
    const std::int64_t v = (std::int64_t{nibble} * (std::int64_t{1} << scale_shift) << 11) + std::int64_t{c1} * s.hist1 +
                           std::int64_t{c2} * s.hist2 + 1024;
    // The decoder wraps at 32 bits before shifting.
    const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    const auto sample = static_cast<std::int16_t>(std::clamp(wrapped >> 11, -32768, 32767));
    s.hist2 = s.hist1;
    s.hist1 = sample;
    return sample;
}

}  // namespace

// Solves the 2×2 normal equations. With fewer than three samples, or a singular system such as
// silence, the fitted pair stays 0, 0.
Coefficients coefficients_for(std::span<const std::int16_t> pcm) {
    // Least squares for x[n] ≈ a x[n-1] + b x[n-2].
    double r11 = 0, r12 = 0, r22 = 0, r01 = 0, r02 = 0;
    for (std::size_t n = 2; n < pcm.size(); ++n) {
        const double x0 = pcm[n], x1 = pcm[n - 1], x2 = pcm[n - 2];
        r11 += x1 * x1;
        r12 += x1 * x2;
        r22 += x2 * x2;
        r01 += x0 * x1;
        r02 += x0 * x2;
    }
    double a = 0, b = 0;
    const double det = r11 * r22 - r12 * r12;
    if (std::abs(det) > 1e-9) {
        a = (r01 * r22 - r02 * r12) / det;
        b = (r02 * r11 - r01 * r12) / det;
    }
    // Stores coefficients in the decoder's 2048-per-unit scale, so 1.5 becomes 3072; values beyond
    // int16 are clamped.
    const auto fixed = [](double c) {
        return static_cast<std::int16_t>(std::clamp(std::lround(c * 2048.0), -32768L, 32767L));
    };
    Coefficients c;
    c.pairs = {{{fixed(a), fixed(b)},
                {0, 0},
                {2048, 0},
                {4096, -2048},
                {3584, -1536},
                {1024, 0},
                {3072, -1024},
                {1536, -512}}};
    return c;
}

// The try with the least squared error wins. Ties go to the lower pair and scale because the
// comparison is strict, and only the winner's end state is written back to state.
FrameEncoding encode_frame(std::span<const std::int16_t> samples, const Coefficients& coefficients, DecoderState& state) {
    std::array<std::int16_t, 14> target{};
    std::copy_n(samples.begin(), std::min<std::size_t>(14, samples.size()), target.begin());

    FrameEncoding best;
    DecoderState best_state = state;
    double best_error = std::numeric_limits<double>::infinity();
    for (int index = 0; index < 8; ++index) {
        const int c1 = coefficients.pairs[index][0], c2 = coefficients.pairs[index][1];
        for (int shift = 0; shift < 12; ++shift) {
            DecoderState s = state;
            FrameEncoding candidate;
            EncodedFrame& frame = candidate.frame;
            // Puts the pair index in the high nibble and the scale in the low nibble, so pair 2
            // with shift 5 gives 0x25.
            frame.bytes[0] = static_cast<std::uint8_t>(index << 4 | shift);
            double error = 0;
            for (int i = 0; i < 14; ++i) {
                // The nibble whose decoded sample is nearest to the target, tried one by one.
                int chosen = 0;
                double chosen_error = std::numeric_limits<double>::infinity();
                for (int nibble = -8; nibble <= 7; ++nibble) {
                    DecoderState t = s;
                    const double e = std::abs(double(predict_and_store(nibble, shift, c1, c2, t)) - target[i]);
                    if (e < chosen_error) {
                        chosen_error = e;
                        chosen = nibble;
                    }
                }
                // Decodes again on s itself, so the next sample is predicted from what the decoder
                // will really hold.
                candidate.decoded[i] = predict_and_store(chosen, shift, c1, c2, s);
                error += chosen_error * chosen_error;
                const auto bits = static_cast<std::uint8_t>(chosen & 0x0F);
                // Even samples go in the high nibble and odd samples in the low one; -1 is stored
                // as 0xF.
                frame.bytes[1 + i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(bits << 4) : bits;
                // Drops a try early once it cannot beat the best; its half-filled frame is never
                // kept.
                if (error >= best_error) break;
            }
            if (error < best_error) {
                best_error = error;
                best = candidate;
                best_state = s;
            }
        }
    }
    state = best_state;
    return best;
}

// Equal inputs, including empty ones, give infinity. A signal with 100 times the noise power gives
// 20 dB.
double snr_db(std::span<const std::int16_t> original, std::span<const std::int16_t> decoded) {
    const std::size_t n = std::min(original.size(), decoded.size());
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        signal += double(original[i]) * original[i];
        const double d = double(original[i]) - decoded[i];
        noise += d * d;
    }
    if (noise == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(signal / noise);
}

std::vector<std::int16_t> sine(double frequency, std::uint32_t rate, double amplitude, std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate)));
    return out;
}

}  // namespace music_fixtures
