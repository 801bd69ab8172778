/*
 * Turns a matchmaking address into a QueueUrl (lower-cased scheme and host, optional port, request
 * target) and derives the connect port, Host header, log form and loopback check from it. split
 * trims the text, refuses inner spaces and controls, and cuts it into scheme, an optional "//"
 * authority and the rest. parse_queue_url and loggable_queue_url both start from split, and both
 * discard user info before the last '@'. The build must define GLISSO_MM_HOST, which becomes the
 * built-in address.
 */
#include "matchmaking/queue_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"

#ifndef GLISSO_MM_HOST
#error "GLISSO_MM_HOST must name the service's matchmaking host"
#endif

namespace matchmaking {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Each byte goes through unsigned char because std::tolower on a negative char, as bytes above
    // 0x7F are on most platforms, is undefined.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters that never belong in a host name (URL standard's forbidden host code points).
bool is_forbidden_host_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

struct Parts {
    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string_view rest;  // path, query and fragment
};

std::expected<Parts, std::string> split(std::string_view text) {
    // Leading and trailing spaces and controls are not part of a URL; inner ones are refused
    // (they would end up in the request line).
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return std::unexpected("invalid URL character");
    const auto colon = text.find(':');
    // The scheme must start with a letter. "localhost:8080" passes with scheme "localhost" and
    // rest "8080", then fails in the parser as having no host.
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::unexpected("relative URL without a base");
    if (!std::all_of(text.begin(), text.begin() + colon, is_scheme_char)) return std::unexpected("relative URL without a base");
    Parts parts{text.substr(0, colon), std::nullopt, text.substr(colon + 1)};
    if (parts.rest.starts_with("//")) {
        const std::string_view after = parts.rest.substr(2);
        const auto end = after.find_first_of("/?#");
        parts.authority = after.substr(0, end);
        parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    }
    return parts;
}

}  // namespace

std::uint16_t QueueUrl::effective_port() const {
    // A port written in the URL, even 0, wins over the scheme's default.
    if (port) return *port;
    return scheme == "wss" ? 443 : 80;
}

std::string QueueUrl::host_header() const {
    std::string h = host_is_ipv6_literal ? "[" + host + "]" : host;
    if (port) h += ":" + std::to_string(*port);
    return h;
}

std::expected<QueueUrl, std::string> parse_queue_url(std::string_view text) {
    auto parts = split(text);
    if (!parts) return std::unexpected(parts.error());
    QueueUrl url;
    url.scheme = lower(parts->scheme);
    if (!parts->authority) return std::unexpected("matchmaking URL has no host");

    std::string_view authority = *parts->authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
        // "[::1]:8443" gives host "::1" and port "8443"; inet_pton then checks that the bracketed
        // text is a real IPv6 address.
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::unexpected("invalid IPv6 address");
        port = after.empty() ? after : after.substr(1);
        in6_addr probe{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &probe) != 1) return std::unexpected("invalid IPv6 address");
        url.host_is_ipv6_literal = true;
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        // "h:" leaves an empty port, so url.port stays unset and effective_port falls back to the
        // scheme's default.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("empty host");
    // IPv6 literals skip this check because their ':' is forbidden here; inet_pton has already
    // vetted them.
    if (!url.host_is_ipv6_literal && std::ranges::any_of(host, is_forbidden_host_char))
        return std::unexpected("invalid domain character");
    url.host = lower(host);
    if (!port.empty()) {
        // Five digits at most keeps stoul from overflowing; "65536" passes this check and is
        // refused by the range check below.
        if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected("invalid port number");
        const unsigned long value = std::stoul(std::string(port));
        if (value > 65535) return std::unexpected("invalid port number");
        url.port = static_cast<std::uint16_t>(value);
    }

    std::string_view rest = parts->rest;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    url.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    return url;
}

std::string_view builtin_queue_url() { return "wss://" GLISSO_MM_HOST "/v1/queue"; }

std::string choose_queue_url(const char* env_value) {
    // Unset, empty or invalid UTF-8 values fall back to the built-in address.
    if (env_value && *env_value && common::is_valid_utf8(env_value)) return env_value;
    return std::string(builtin_queue_url());
}

std::string loggable_queue_url(std::string_view text) {
    auto parts = split(text);
    if (!parts || !parts->authority) {
        // Not a URL we can take apart: show no more than its scheme.
        const auto colon = text.find(':');
        // "mailto:x" is shown as "mailto:<...>", and text without a colon as "<invalid address>".
        return colon == std::string_view::npos ? std::string("<invalid address>") : std::string(text.substr(0, colon)) + ":<...>";
    }
    std::string_view authority = *parts->authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view path = parts->rest.substr(0, parts->rest.find_first_of("?#"));
    return std::string(parts->scheme) + "://" + std::string(authority) + std::string(path);
}

bool is_loopback_host(const QueueUrl& url) {
    if (url.host == "localhost") return true;
    if (url.host_is_ipv6_literal) {
        in6_addr a{};
        return ::inet_pton(AF_INET6, url.host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    in_addr a{};
    return ::inet_pton(AF_INET, url.host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace matchmaking
