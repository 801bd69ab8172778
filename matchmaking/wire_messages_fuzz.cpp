// libFuzzer target: every reader of the queue's incoming messages over the same frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matchmaking/wire_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    (void)matchmaking::read_envelope(frame);
    (void)matchmaking::read_joined(frame);
    (void)matchmaking::read_status(frame);
    (void)matchmaking::read_match_summary(frame);
    (void)matchmaking::read_error_message(frame);
    return 0;
}
