#pragma once
// Beast's WebSocket stream behind WebSocketStream, for one transport. Included only by the two
// translation units that instantiate it (websocket_plain.cpp, websocket_tls.cpp).

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "matchmaking/websocket_stream.h"

namespace matchmaking::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "None";
    return fmt::format("code {}, reason {}", static_cast<unsigned>(reason.code),
                       common::debug_quote(std::string_view(reason.reason.data(), reason.reason.size())));
}

// `Next` is the layer under the WebSocket: beast::tcp_stream or an SSL stream over one.
template <class Next>
class BeastWebSocket : public WebSocketStream {
public:
    template <class... Args>
    explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    void configure(std::size_t max_message, std::function<void(bool, std::string)> on_control) override {
        ws_.read_message_max(max_message);
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.control_callback([this, on_control = std::move(on_control)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                on_control(true, describe_close(ws_.reason()));
            } else {
                on_control(false, {});
            }
        });
    }

    void async_handshake(std::string host, std::string target, WsHandler done) override {
        // Beast copies what it needs from the host and target before the first write starts.
        ws_.async_handshake(host, target, [done = std::move(done)](WsErrorCode ec) { done(ec); });
    }

    void async_write_text(std::string_view text, WsHandler done) override {
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                        [done = std::move(done)](WsErrorCode ec, std::size_t) { done(ec); });
    }

    void async_read(std::function<void(WsErrorCode, WsRead)> done) override {
        ws_.async_read(buffer_, [this, done = std::move(done)](WsErrorCode ec, std::size_t) {
            // A failed read may come after this object is gone (Beast ends the operations of a
            // destroyed stream with "aborted"): only a successful one touches it.
            WsRead read;
            if (!ec) {
                read.text = ws_.got_text();
                if (read.text) read.payload = beast::buffers_to_string(buffer_.data());
                buffer_.consume(buffer_.size());
            }
            done(ec, std::move(read));
        });
    }

    void async_close_normal(WsHandler done) override {
        ws_.async_close(websocket::close_code::normal, [done = std::move(done)](WsErrorCode ec) { done(ec); });
    }

    [[nodiscard]] std::string close_description() const override { return describe_close(ws_.reason()); }

    void close_socket() override {
        WsErrorCode ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    [[nodiscard]] int native_socket() override { return beast::get_lowest_layer(ws_).socket().native_handle(); }

    [[nodiscard]] bool is_closed_error(const WsErrorCode& ec) const override { return ec == websocket::error::closed; }

protected:
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace matchmaking::detail
