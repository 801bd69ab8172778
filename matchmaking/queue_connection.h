#pragma once
// One WebSocket connection to the matchmaking queue (TLS for wss), on Boost.Beast and OpenSSL.
//
// Every operation is asynchronous underneath and runs on this object's own io_context until it
// completes or its deadline passes: nothing blocks on a socket. A read keeps one Beast read
// pending across calls, so `read(limit)` returning "idle" loses nothing and the connection stays
// usable; Beast answers the service's pings itself while that read runs.
//
// Certificates are checked against the built-in roots (common/ca_bundle.h) plus, for tests only,
// an extra authority given at construction; the server name is the URL's host.
//
// Threads: one object is used by one thread (the search thread). Beast lives behind
// websocket_stream.h, out of every other translation unit.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "matchmaking/queue_url.h"

namespace matchmaking {

struct ConnectionLimits {
    std::chrono::milliseconds resolve{5000};    // name resolution
    std::chrono::milliseconds connect{5000};    // TCP connect, per address
    std::chrono::milliseconds handshake{10000};  // TLS and WebSocket handshakes together
    std::chrono::milliseconds send{5000};       // one message written
    // The close frame may take this long to go out when the socket does not take it at once; the
    // service's answer to it is never waited for. Tests make it long to show that nothing waits.
    std::chrono::milliseconds close{0};
    std::size_t max_message = 1024 * 1024;      // a longer incoming message fails the connection
};

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
    [[nodiscard]] std::string text() const;  // "203.0.113.5:443"
};

struct ReadEvent {
    enum class Kind {
        Text,   // payload: the frame's text
        Close,  // the service sent a close frame; payload describes it ("None" without a code)
        Other,  // a binary message, a ping or a pong
        Idle,   // nothing arrived within the limit
        Error,  // payload: the error text; the connection is unusable
    };
    Kind kind;
    std::string payload;
};

class QueueConnection {
public:
    // `extra_ca_pem`: a test's own authority, trusted in addition to the built-in roots.
    explicit QueueConnection(ConnectionLimits limits = {}, std::string extra_ca_pem = {});
    ~QueueConnection();
    QueueConnection(const QueueConnection&) = delete;
    QueueConnection& operator=(const QueueConnection&) = delete;

    // The IPv4 addresses of `host` in the resolver's order (empty when it has only IPv6 ones),
    // within the resolve limit. Error: the resolver's text.
    [[nodiscard]] common::Result<std::vector<Ipv4Endpoint>> resolve(const std::string& host, std::uint16_t port);

    // TCP connect with no-delay. Error: the socket's text ("Connection refused", "timed out").
    [[nodiscard]] common::Result<void> connect(const Ipv4Endpoint& endpoint);
    // TLS (for wss) and the WebSocket client handshake for `url`, within one deadline.
    [[nodiscard]] common::Result<void> handshake(const QueueUrl& url);

    // One text frame.
    [[nodiscard]] common::Result<void> send_text(std::string_view text);
    // The next event, waiting at most `limit`.
    [[nodiscard]] ReadEvent read(std::chrono::milliseconds limit);
    // Sends the close frame (within the close limit) and drops the connection without waiting for
    // the service's answer; errors are ignored.
    void close();
    // Forgets the connection at once (the socket is closed). Safe to call when there is none.
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace matchmaking
