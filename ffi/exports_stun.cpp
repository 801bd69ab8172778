// STUN: the Binding Request and the mapped endpoint of the answer.
#include <cstring>

#include "ffi/boundary.h"
#include "ffi/glisso_extensions.h"
#include "matchmaking/stun.h"

extern "C" GLSRX_API void glsrx_stun_build_request(uint8_t* out20) noexcept {
    ffi::guarded([&] { stun::build_request(std::span<std::uint8_t, stun::kRequestSize>(out20, stun::kRequestSize)); });
}

extern "C" GLSRX_API uint8_t glsrx_stun_parse_response(const uint8_t* request20, const uint8_t* response,
                                                       uint64_t response_len, StunMappedAddress* out) noexcept {
    return ffi::guarded([&]() -> uint8_t {
        if (!request20 || !response || !out) return 0;
        const auto found = stun::parse_response(std::span<const std::uint8_t>(request20, stun::kRequestSize),
                                                std::span<const std::uint8_t>(response, response_len));
        if (!found) return 0;
        // Byte 5 stays as the caller left it.
        const std::uint8_t present = 1;
        std::memcpy(reinterpret_cast<unsigned char*>(out) + offsetof(StunMappedAddress, found), &present, 1);
        std::memcpy(reinterpret_cast<unsigned char*>(out) + offsetof(StunMappedAddress, address), found->address.data(), 4);
        std::memcpy(reinterpret_cast<unsigned char*>(out) + offsetof(StunMappedAddress, port), &found->port, 2);
        return 1;
    });
}
