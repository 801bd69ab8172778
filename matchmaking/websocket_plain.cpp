// The plain-TCP WebSocket (ws://).
#include "matchmaking/websocket_stream_beast.h"

namespace matchmaking {

namespace {

class PlainWebSocket final : public detail::BeastWebSocket<boost::beast::tcp_stream> {
public:
    explicit PlainWebSocket(boost::asio::ip::tcp::socket socket) : BeastWebSocket(std::move(socket)) {}

    // No TLS layer: `done` runs at once with a success code, before this call returns.
    void async_tls_handshake(WsHandler done) override { done({}); }
};

}  // namespace

// Takes ownership of the connected socket and hands it to the tcp_stream under the WebSocket.
std::unique_ptr<WebSocketStream> make_plain_websocket(boost::asio::ip::tcp::socket socket) {
    return std::make_unique<PlainWebSocket>(std::move(socket));
}

}  // namespace matchmaking
