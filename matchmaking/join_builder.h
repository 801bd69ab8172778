#pragma once
// The join message of a new search, from the emulator's start record and the signed-in user.
//
// NAT type: "cone" when both STUN servers saw the same address and port, "symmetric" when they
// differ, "unknown" when either answer is missing. Candidates: the address a STUN server saw
// ("srflx", from the first server that answered), then the local address ("host") when its port
// reads as a number. The join port is the first STUN answer's port, else the emulator's own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matchmaking/wire_messages.h"

namespace matchmaking {

struct MappedEndpoint {
    std::array<std::uint8_t, 4> address{};  // network order
    std::uint16_t port = 0;
};

// MmStartArgs as the library keeps it after the export has read and copied the record.
struct StartRequest {
    std::uint8_t search_mode = 0;
    std::vector<std::uint8_t> opponent_code;
    std::uint16_t port = 0;
    std::string lan_addr;
    std::optional<MappedEndpoint> stun_a;
    std::optional<MappedEndpoint> stun_b;
    std::uint8_t pelko_level = 0;
    std::string pelko_character;
};

[[nodiscard]] std::string nat_type(const StartRequest& request);

// The "host" candidate of `lan_addr`: split at the last ':'; the rest must be one or more digits,
// optionally after a single '+', at most 65535.
[[nodiscard]] std::optional<Candidate> host_candidate(std::string_view lan_addr);

[[nodiscard]] JoinMessage build_join_message(const StartRequest& request, MmUser user, std::string app_version);

}  // namespace matchmaking
