/*
 * Builds the join message of a new search from the emulator's copied start record, the user and
 * the app version. nat_type compares the two STUN answers, and host_candidate parses the port
 * after the last colon of the LAN address. build_join_message uses both, and takes the srflx
 * candidate and the join port from whichever STUN answer comes first.
 */
#include "matchmaking/join_builder.h"

#include <fmt/format.h>

namespace matchmaking {
namespace {

std::string dotted(const MappedEndpoint& e) {
    return fmt::format("{}.{}.{}.{}", e.address[0], e.address[1], e.address[2], e.address[3]);
}

// Prefers stun_a; when it is absent this returns stun_b, which may be empty too.
const std::optional<MappedEndpoint>& first_answer(const StartRequest& r) { return r.stun_a ? r.stun_a : r.stun_b; }

}  // namespace

std::string nat_type(const StartRequest& r) {
    if (!r.stun_a || !r.stun_b) return "unknown";
    const bool same = r.stun_a->address == r.stun_b->address && r.stun_a->port == r.stun_b->port;
    return same ? "cone" : "symmetric";
}

std::optional<Candidate> host_candidate(std::string_view lan_addr) {
    // Splitting at the last colon keeps IPv6 brackets intact: "[::1]:7" splits into "[::1]" and 7.
    const auto colon = lan_addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = lan_addr.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs on every digit, so a long digit string is rejected before value can
        // overflow; "70000" fails at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    return Candidate{std::string(lan_addr.substr(0, colon)), static_cast<std::uint16_t>(value), "host"};
}

JoinMessage build_join_message(const StartRequest& r, MmUser user, std::string app_version) {
    JoinMessage join;
    join.user = std::move(user);
    join.search = {r.search_mode, r.opponent_code};
    join.app_version = std::move(app_version);
    join.korvel_protocol = kProtocolNumber;
    const auto& seen = first_answer(r);
    join.port = seen ? seen->port : r.port;
    join.ip_address_lan = r.lan_addr;
    // The srflx candidate is pushed before the host candidate, so it is always first when present.
    if (seen) join.candidates.push_back({dotted(*seen), seen->port, "srflx"});
    if (auto host = host_candidate(r.lan_addr)) join.candidates.push_back(std::move(*host));
    join.nat_type = nat_type(r);
    join.pelko_level = r.pelko_level;
    join.pelko_character = r.pelko_character;
    return join;
}

}  // namespace matchmaking
