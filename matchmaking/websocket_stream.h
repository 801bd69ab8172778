#pragma once
// The WebSocket layer under QueueConnection, behind a small virtual interface: Beast's stream
// templates are instantiated once per transport, each in a translation unit of its own
// (websocket_plain.cpp, websocket_tls.cpp), so neither the connection's own code nor the other
// transport pays for them when it compiles.
//
// Every operation starts asynchronously on the socket's executor; its handler runs from that
// executor's run loop. One object is used by one thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

namespace matchmaking {

using WsErrorCode = boost::system::error_code;
using WsHandler = std::function<void(WsErrorCode)>;

struct WsRead {
    bool text = false;    // a text message; otherwise binary
    std::string payload;  // the text message's bytes
};

class WebSocketStream {
public:
    virtual ~WebSocketStream() = default;

    // Limits and the control-frame callback: called with true and the close description for a
    // close frame, with false for a ping or a pong.
    virtual void configure(std::size_t max_message, std::function<void(bool close, std::string description)> on_control) = 0;
    // The TLS handshake; the plain transport completes it at once.
    virtual void async_tls_handshake(WsHandler done) = 0;
    virtual void async_handshake(std::string host, std::string target, WsHandler done) = 0;
    // `text` must stay alive until `done` runs.
    virtual void async_write_text(std::string_view text, WsHandler done) = 0;
    virtual void async_read(std::function<void(WsErrorCode, WsRead)> done) = 0;
    virtual void async_close_normal(WsHandler done) = 0;
    // The close frame the peer sent: "None" without a code, else "code N, reason '...'".
    [[nodiscard]] virtual std::string close_description() const = 0;
    // Closes the socket: pending operations end with "aborted".
    virtual void close_socket() = 0;
    // The TCP socket under the stream, for waiting until it takes more bytes.
    [[nodiscard]] virtual int native_socket() = 0;
    // True for the error a read ends with once the closing handshake is over.
    [[nodiscard]] virtual bool is_closed_error(const WsErrorCode& ec) const = 0;
};

[[nodiscard]] std::unique_ptr<WebSocketStream> make_plain_websocket(boost::asio::ip::tcp::socket socket);
// `host` is checked against the certificate (as a name, or as an address when it is an IP
// literal) and sent as the server name when it is a name.
[[nodiscard]] std::unique_ptr<WebSocketStream> make_tls_websocket(boost::asio::ip::tcp::socket socket,
                                                                  boost::asio::ssl::context& tls,
                                                                  const std::string& host);

}  // namespace matchmaking
