#pragma once
// Name resolution of the service client: IPv4 only.
//
// `ipv4_only_resolver` asks a resolver for every address family, keeps the IPv4 addresses in the
// order given and, when none remain, logs one WARN event (target `glisso_hq_api`) and returns the
// empty list; the client then fails the request as a name-resolution failure without connecting.
// The resolver is injectable so that tests can hand out names that resolve only to IPv6.
//
// Blocking: `ipv4_only_resolver` blocks the calling thread for as long as the resolver takes; the
// client bounds that by its deadline (glisso-hq-api/lookup.h) and applies `keep_ipv4` itself.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace glisso_hq_api {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    [[nodiscard]] bool is_ipv4() const { return storage.ss_family == AF_INET; }
    // Numeric form of the address without the port ("127.0.0.1", "::1").
    [[nodiscard]] std::string ip() const;
    [[nodiscard]] std::uint16_t port() const;

    [[nodiscard]] static SocketAddress ipv4(std::string_view dotted, std::uint16_t port);
    [[nodiscard]] static SocketAddress ipv6(std::string_view text, std::uint16_t port);
};

// Resolves a host name and port to addresses of every family, or fails with the resolver's text.
using SystemResolver = std::function<common::Result<std::vector<SocketAddress>>(std::string_view host, std::uint16_t port)>;

// The operating system's resolver (getaddrinfo, all families, stream sockets).
[[nodiscard]] common::Result<std::vector<SocketAddress>> system_resolve(std::string_view host, std::uint16_t port);

// `address` is "<host>:<port>" (an IPv6 literal host in brackets). A malformed address or a failed
// resolution is an error; a resolution without IPv4 addresses is the WARN event and an empty list.
[[nodiscard]] common::Result<std::vector<SocketAddress>> ipv4_only_resolver(std::string_view address,
                                                                          const SystemResolver& resolve = system_resolve);

// The IPv4 rule on a resolver's answer: a failure stays as it is; the IPv4 addresses are kept in
// their order; none left is the WARN event and an empty list.
[[nodiscard]] common::Result<std::vector<SocketAddress>> keep_ipv4(common::Result<std::vector<SocketAddress>> all);

}  // namespace glisso_hq_api
