// libFuzzer target: the UTF-8 helpers on arbitrary bytes. The strict check and the lossy decoder
// must agree, the lossy form must always be valid, and the debug form must never hold a raw
// control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = common::is_valid_utf8(bytes);
    const std::string lossy = common::lossy_utf8(bytes);
    if (valid != (lossy == bytes)) std::abort();
    if (!common::is_valid_utf8(lossy)) std::abort();
    const std::string quoted = common::debug_quote(bytes);
    if (!common::is_valid_utf8(quoted) || quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    for (unsigned char c : quoted) {
        if (c < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
