// libFuzzer target: STUN answers against a fixed request. The first 12 input bytes become the
// request's transaction id, so the fuzzer can reach the attribute walk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matchmaking/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t request[stun::kRequestSize] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    if (size >= 12) std::memcpy(request + 8, data, 12);
    const auto found = stun::parse_response(std::span<const std::uint8_t>(request, sizeof request),
                                            std::span<const std::uint8_t>(data + (size >= 12 ? 12 : 0), size >= 12 ? size - 12 : 0));
    (void)found;
    return 0;
}
