// libFuzzer target of the HPS stream parser and the block decoder behind it: any bytes give a
// stream or an error, never a read outside the input or a hang.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hps-audio/decoder.h"
#include "hps-audio/hps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto hps = hps_audio::Hps::parse(std::vector<std::uint8_t>(data, data + size));
    if (!hps) return 0;
    if (hps->loop_block && *hps->loop_block >= hps->blocks.size()) __builtin_trap();
    for (const auto& block : hps->blocks) {
        const auto samples = hps_audio::decode_hps_block(*hps, block);
        if (samples && samples->size() != hps_audio::interleaved_samples_of(block.frame_count)) __builtin_trap();
    }
    return 0;
}
