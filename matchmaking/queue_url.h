#pragma once
// The matchmaking queue's address: which one is used, how it is read, and how it is shown in logs.
//
// The address is `GLISSO_MM_URL` when that variable is set, valid UTF-8 and not empty, else the
// address built into the library. It is parsed again at every connection attempt, so a bad value
// shows up as a failed attempt with the parser's text, never as a failed start.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace matchmaking {

struct QueueUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 literal without its brackets
    bool host_is_ipv6_literal = false;
    std::optional<std::uint16_t> port;
    std::string target;  // path and query for the request line; "/" at least

    // The port to connect to: the URL's own, else 443 for "wss" and 80 for anything else.
    [[nodiscard]] std::uint16_t effective_port() const;
    [[nodiscard]] bool uses_tls() const { return scheme == "wss"; }
    // The Host header's value: the host (bracketed when IPv6) and ":port" when the URL names one.
    [[nodiscard]] std::string host_header() const;
};

// Parses an absolute URL. Errors: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid IPv6 address",
// "matchmaking URL has no host" (a URL such as "mailto:x" that has none).
[[nodiscard]] std::expected<QueueUrl, std::string> parse_queue_url(std::string_view text);

// The address the library was built with (scheme wss, path /v1/queue).
[[nodiscard]] std::string_view builtin_queue_url();

// `env_value` (the variable's bytes, null when unset) when usable, else the built-in address.
[[nodiscard]] std::string choose_queue_url(const char* env_value);

// The address for a log line: scheme, host, port and path only; never user info, query or fragment
// (they may carry credentials).
[[nodiscard]] std::string loggable_queue_url(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1: a plain ws:// address elsewhere sends the play key in
// the clear.
[[nodiscard]] bool is_loopback_host(const QueueUrl& url);

}  // namespace matchmaking
