// The TLS WebSocket (wss://), with the server's name checked against its certificate.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "matchmaking/websocket_stream_beast.h"

namespace matchmaking {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsWebSocket final : public detail::BeastWebSocket<beast::ssl_stream<beast::tcp_stream>> {
public:
    TlsWebSocket(asio::ip::tcp::socket socket, asio::ssl::context& tls, const std::string& host)
        : BeastWebSocket(beast::tcp_stream(std::move(socket)), tls) {
        SSL* ssl = ws_.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        WsErrorCode not_ip;
        (void)asio::ip::make_address(host, not_ip);
        if (not_ip) {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            // Only the certificate's alternative names count: a certificate that names its host
            // only in the subject's common name is refused, as current clients do.
            X509_VERIFY_PARAM_set_hostflags(param,
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        }
    }

    void async_tls_handshake(WsHandler done) override {
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                         [done = std::move(done)](WsErrorCode ec) { done(ec); });
    }
};

}  // namespace

std::unique_ptr<WebSocketStream> make_tls_websocket(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                    const std::string& host) {
    return std::make_unique<TlsWebSocket>(std::move(socket), tls, host);
}

}  // namespace matchmaking
