// Matchmaking: start a search, poll it, take its match or failure text, cancel it.
#include <cstddef>
#include <cstring>

#include "exi/device.h"
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/glisso_extensions.h"
#include "matchmaking/client.h"

namespace {

matchmaking::MatchmakingClient& client_of(GlsrxExiDevice* handle) {
    return reinterpret_cast<exi::GlissoEXIDevice*>(handle)->matchmaking();
}

// Reads a field by memcpy from the record's bytes at its offsetof, so no alignment of the
// emulator's record is assumed. T must be the field's exact type.
template <class T>
T field_at(const MmStartArgs* args, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(args) + offset, sizeof value);
    return value;
}

// An endpoint word: only bit 0 of its first byte says whether it is there.
std::optional<matchmaking::MappedEndpoint> endpoint_at(const MmStartArgs* args, std::size_t offset) {
    const auto word = field_at<StunMappedAddress>(args, offset);
    // For example, found 0x03 counts as present and 0x02 as absent.
    if ((word.found & 1) == 0) return std::nullopt;
    matchmaking::MappedEndpoint e;
    // Only the four address bytes and the port are taken from the word.
    std::memcpy(e.address.data(), word.address, 4);
    e.port = word.port;
    return e;
}

matchmaking::StartRequest read_start_args(const MmStartArgs* args) {
    matchmaking::StartRequest r;
    r.search_mode = field_at<std::uint8_t>(args, offsetof(MmStartArgs, search_mode));
    const auto* code = field_at<const std::uint8_t*>(args, offsetof(MmStartArgs, opponent_code));
    const auto code_len = field_at<std::uint64_t>(args, offsetof(MmStartArgs, opponent_code_len));
    // A null code or a zero length leaves opponent_code empty. Otherwise code_len raw bytes are
    // copied without any UTF-8 check.
    if (code && code_len > 0) r.opponent_code.assign(code, code + code_len);
    r.port = field_at<std::uint16_t>(args, offsetof(MmStartArgs, port));
    // lan_addr is required: it is bridged unconditionally, so it must be non-null, and a text that
    // is not UTF-8 ends the process.
    r.lan_addr = ffi::bridge_c_string(field_at<const char*>(args, offsetof(MmStartArgs, lan_addr)), "glsrx_mm_start",
                                      "lan_addr");
    r.stun_a = endpoint_at(args, offsetof(MmStartArgs, stun_a));
    r.stun_b = endpoint_at(args, offsetof(MmStartArgs, stun_b));
    r.pelko_level = field_at<std::uint8_t>(args, offsetof(MmStartArgs, pelko_level));
    // pelko_character is optional: a null pointer leaves it unset rather than failing.
    if (const char* character = field_at<const char*>(args, offsetof(MmStartArgs, pelko_character)))
        r.pelko_character = ffi::bridge_c_string(character, "glsrx_mm_start", "pelko_character");
    return r;
}

}  // namespace

// Returns the 64-bit value that start gives for the request built from the record.
extern "C" GLSRX_API uint64_t glsrx_mm_start(GlsrxExiDevice* device, const MmStartArgs* args) noexcept {
    return ffi::guarded([&] { return client_of(device).start(read_start_args(args)); });
}

extern "C" GLSRX_API uint8_t glsrx_mm_state(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] { return client_of(device).state(); });
}

extern "C" GLSRX_API uint8_t glsrx_mm_seat_reserved(GlsrxExiDevice* device, uint64_t session_id) noexcept {
    return ffi::guarded([&]() -> uint8_t { return client_of(device).seat_reserved(session_id) ? 1 : 0; });
}

// Returns null when there is no result. Otherwise it returns a block that the caller releases with
// glsrx_mm_free_string.
extern "C" GLSRX_API char* glsrx_mm_take_result_json(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&]() -> char* {
        const auto text = client_of(device).take_result_json();
        // A text with a NUL byte cannot be handed over; it is gone all the same.
        return text ? ffi::text_out(*text) : nullptr;
    });
}

extern "C" GLSRX_API char* glsrx_mm_error_message(GlsrxExiDevice* device) noexcept {
    // Copies the current error text on every call. The result is null only when that text holds a
    // NUL byte.
    return ffi::guarded([&] { return ffi::text_out(client_of(device).error_message()); });
}

extern "C" GLSRX_API void glsrx_mm_cancel(GlsrxExiDevice* device, uint64_t session_id) noexcept {
    // session_id is passed on unchecked; the client decides what a stale or unknown id does.
    ffi::guarded([&] { client_of(device).cancel(session_id); });
}
