/*
 * Converts socket addresses to and from text, and resolves names through getaddrinfo.
 * system_resolve copies each addrinfo entry into a SocketAddress by value, so the list outlives
 * freeaddrinfo. ipv4_only_resolver splits "host:port", strips IPv6 brackets, resolves, and hands
 * the answer to keep_ipv4. keep_ipv4 passes failures through and keeps only IPv4 entries, in their
 * order.
 */
#include "glisso-hq-api/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "dolphin/log.h"

namespace glisso_hq_api {

std::string SocketAddress::ip() const {
    // Zero-filled, so a family other than IPv4 or IPv6 yields the empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

std::uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    // Any other family, including an unset one, reports port 0.
    return 0;
}

SocketAddress SocketAddress::ipv4(std::string_view dotted, std::uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(dotted).c_str(), &in->sin_addr);
    // length tells socket calls how many bytes of storage are meaningful.
    a.length = sizeof(sockaddr_in);
    return a;
}

SocketAddress SocketAddress::ipv6(std::string_view text, std::uint16_t port) {
    SocketAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, std::string(text).c_str(), &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
    return a;
}

common::Result<std::vector<SocketAddress>> system_resolve(std::string_view host, std::uint16_t port) {
    addrinfo hints{};
    // Every family is requested; narrowing to IPv4 happens afterwards in keep_ipv4.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the detail lies in errno, so the OS error is reported instead of
        // gai_strerror's text.
        if (rc == EAI_SYSTEM) return std::unexpected(common::Error::last_os_error());
        return std::unexpected(common::Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))));
    }
    // From here on the list is freed on every return.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // An entry larger than sockaddr_storage is skipped rather than copied past its end.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        addresses.push_back(a);
    }
    return addresses;
}

common::Result<std::vector<SocketAddress>> ipv4_only_resolver(std::string_view address, const SystemResolver& resolve) {
    // The last colon splits, so "[::1]:443" gives host "[::1]" and port "443".
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(common::Error("invalid socket address"));
    std::string_view host = address.substr(0, colon);
    const std::string_view port_text = address.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be digits that fit 16 bits: "65536" is out of range, "80x" stops
    // short, and "" is rejected.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return std::unexpected(common::Error("invalid port value"));
    // Brackets are stripped only when both are present: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    return keep_ipv4(resolve(host, port));
}

common::Result<std::vector<SocketAddress>> keep_ipv4(common::Result<std::vector<SocketAddress>> all) {
    if (!all) return std::unexpected(std::move(all).error());
    std::vector<SocketAddress> ipv4;
    for (const auto& a : *all)
        if (a.is_ipv4()) ipv4.push_back(a);
    // An empty list is still success; each call that ends empty logs one warning.
    if (ipv4.empty())
        logging::warn(logging::GLISSO_HQ_API, "Failed to get any IPV4 addresses. Does the DNS server support it?");
    return ipv4;
}

}  // namespace glisso_hq_api
