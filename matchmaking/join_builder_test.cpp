/*
 * Table tests of the join builder. The first drives every combination of STUN answers through
 * build_join_message and checks the NAT type, the port and the candidate list. The second checks
 * host_candidate's port rule on edge inputs. The last compares the whole serialised message for
 * fields copied straight from the request.
 */
#include "matchmaking/join_builder.h"

#include <gtest/gtest.h>

namespace matchmaking {
namespace {

const MappedEndpoint kA{{203, 0, 113, 5}, 40000};
// This endpoint differs from kA only in its port, so the NAT check has to compare ports as well as
// addresses.
const MappedEndpoint kASamePlaceOtherPort{{203, 0, 113, 5}, 40001};
const MappedEndpoint kB{{198, 51, 100, 7}, 50000};

TEST(JoinBuilder, NatTypeCandidatesAndPortFromTheStunAnswers) {
    struct Case {
        const char* label;
        std::optional<MappedEndpoint> a, b;
        const char* nat;
        std::optional<std::string> srflx;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"both equal", kA, kA, "cone", "203.0.113.5", 40000},
        {"same address, other port", kA, kASamePlaceOtherPort, "symmetric", "203.0.113.5", 40000},
        {"different", kA, kB, "symmetric", "203.0.113.5", 40000},
        {"only a", kA, std::nullopt, "unknown", "203.0.113.5", 40000},
        {"only b", std::nullopt, kB, "unknown", "198.51.100.7", 50000},
        {"neither", std::nullopt, std::nullopt, "unknown", std::nullopt, 2626},
    };
    for (const auto& c : cases) {
        StartRequest r;
        // The request port is 2626, so the "neither" case shows the fallback to it when no STUN
        // server answered.
        r.port = 2626;
        r.lan_addr = "192.168.1.20:2626";
        r.stun_a = c.a;
        r.stun_b = c.b;
        const auto join = build_join_message(r, {}, "3.1.0");
        EXPECT_EQ(join.nat_type, c.nat) << c.label;
        EXPECT_EQ(join.port, c.port) << c.label;
        // The LAN address always parses, so a host candidate is always expected, plus one srflx
        // candidate whenever any STUN answer exists.
        const std::size_t want = (c.srflx ? 1 : 0) + 1;
        ASSERT_EQ(join.candidates.size(), want) << c.label;
        if (c.srflx) {
            EXPECT_EQ(join.candidates[0].ip, *c.srflx) << c.label;
            EXPECT_EQ(join.candidates[0].type, "srflx") << c.label;
            // The srflx port equals the join port because both come from the first answer.
            EXPECT_EQ(join.candidates[0].port, c.port) << c.label;
        }
        EXPECT_EQ(join.candidates.back().type, "host") << c.label;
    }
}

TEST(JoinBuilder, HostCandidateRule) {
    struct Case {
        const char* lan;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    // The rejected inputs cover no colon, an empty port, a sign other than a single '+', a space,
    // values just past 65535 and a digit string past 64 bits.
    const Case cases[] = {
        {"192.168.1.20:2626", std::pair<std::string, std::uint16_t>{"192.168.1.20", 2626}},
        {"no colon", std::nullopt},
        {"a:", std::nullopt},
        {"a:-1", std::nullopt},
        {"a:70000", std::nullopt},
        {"a:65536", std::nullopt},
        {"a:+", std::nullopt},
        {"a:++1", std::nullopt},
        {"a: 1", std::nullopt},
        {"a:99999999999999999999", std::nullopt},
        {"a:+80", std::pair<std::string, std::uint16_t>{"a", 80}},
        {"a:65535", std::pair<std::string, std::uint16_t>{"a", 65535}},
        {":7", std::pair<std::string, std::uint16_t>{"", 7}},
        {"[::1]:7", std::pair<std::string, std::uint16_t>{"[::1]", 7}},
    };
    for (const auto& c : cases) {
        const auto got = host_candidate(c.lan);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.lan;
        if (!got) continue;
        EXPECT_EQ(got->ip, c.want->first) << c.lan;
        EXPECT_EQ(got->port, c.want->second) << c.lan;
    }
}

TEST(JoinBuilder, EverythingElsePassesThrough) {
    StartRequest r;
    r.search_mode = 7;
    r.opponent_code = {65, 66, 35, 49};
    r.lan_addr = "nowhere";
    r.pelko_level = 3;
    r.pelko_character = "marth";
    // "nowhere" has no colon, so there is no host candidate, and the expected text has no
    // candidates key at all. The port stays at the default 0.
    const auto join = build_join_message(r, {"u", "pk", "CC#1", "Name"}, "3.1.0");
    EXPECT_EQ(write_message(join),
              R"({"type":"join","user":{"uid":"u","playKey":"pk","connectCode":"CC#1","displayName":"Name"},)"
              R"("search":{"mode":7,"connectCode":[65,66,35,49]},"appVersion":"3.1.0","korvelProtocol":2,"port":0,)"
              R"("ipAddressLan":"nowhere","natType":"unknown","pelkoLevel":3,"pelkoCharacter":"marth"})");
}

}  // namespace
}  // namespace matchmaking
