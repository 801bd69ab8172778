// The only translation unit that includes Boost.Beast: it takes long to compile, so everything
// else talks to the queue through queue_connection.h.
#include "matchmaking/queue_connection.h"

#include <deque>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/ca_bundle.h"
#include "common/text.h"

namespace matchmaking {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What an asynchronous step left behind. Shared with its handler, so a handler that runs late
// (after its caller gave up) touches only this.
struct Step {
    bool done = false;
    ErrorCode error;
    std::string data;  // a write's bytes, kept alive until the write ends
};

std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "None";
    return fmt::format("code {}, reason {}", static_cast<unsigned>(reason.code),
                       common::debug_quote(std::string_view(reason.reason.data(), reason.reason.size())));
}

}  // namespace

std::string Ipv4Endpoint::text() const {
    return fmt::format("{}.{}.{}.{}:{}", address[0], address[1], address[2], address[3], port);
}

struct QueueConnection::Impl {
    ConnectionLimits limits;
    std::string extra_ca_pem;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::optional<asio::ssl::context> tls;
    std::optional<beast::tcp_stream> tcp_stream;  // connected, before the handshake
    std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> ws;
    beast::flat_buffer buffer;
    std::deque<ReadEvent> events;
    // A connection's handlers carry its generation: one that completes after a drop is ignored.
    std::uint64_t generation = 0;
    bool read_pending = false;
    bool broken = false;
    bool close_seen = false;

    ~Impl() { drop(); }

    [[nodiscard]] bool has_ws() const { return !std::holds_alternative<std::monostate>(ws); }

    template <class F>
    void with_ws(F&& f) {
        std::visit(
            [&](auto& p) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) f(*p);
            },
            ws);
    }

    // Runs handlers until `done()` or the deadline; false when the deadline came first.
    template <class Done>
    bool run_until(const Done& done, Clock::time_point deadline) {
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            ioc.run_one_until(deadline);
        }
        return true;
    }

    // After a socket was closed its operations end at once with "aborted"; let their handlers run.
    template <class Done>
    void drain(const Done& done) {
        for (int i = 0; i < 100 && !done(); ++i) ioc.run_one_for(std::chrono::milliseconds(10));
    }

    void close_socket() {
        ErrorCode ignored;
        if (tcp_stream) tcp_stream->socket().close(ignored);
        with_ws([&](auto& s) { beast::get_lowest_layer(s).socket().close(ignored); });
    }

    common::Result<void> trust_store() {
        if (tls) return {};
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ErrorCode ec;
        const std::string_view builtin = common::builtin_ca_bundle();
        ctx.add_certificate_authority(asio::buffer(builtin.data(), builtin.size()), ec);
        if (ec) return std::unexpected(common::Error("loading the built-in root certificates: " + ec.message()));
        if (!extra_ca_pem.empty()) {
            ctx.add_certificate_authority(asio::buffer(extra_ca_pem), ec);
            if (ec) return std::unexpected(common::Error("loading the extra root certificate: " + ec.message()));
        }
        ctx.set_verify_mode(asio::ssl::verify_peer);
        tls.emplace(std::move(ctx));
        return {};
    }

    template <class Stream>
    void configure(Stream& s) {
        s.read_message_max(limits.max_message);
        s.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        const std::uint64_t gen = generation;
        s.control_callback([this, gen, &s](websocket::frame_type kind, beast::string_view) {
            if (gen != generation) return;
            if (kind == websocket::frame_type::close) {
                close_seen = true;
                events.push_back({ReadEvent::Kind::Close, describe_close(s.reason())});
            } else {
                events.push_back({ReadEvent::Kind::Other, {}});
            }
        });
    }

    template <class Stream>
    void start_read(Stream& s) {
        read_pending = true;
        const std::uint64_t gen = generation;
        s.async_read(buffer, [this, gen, &s](ErrorCode ec, std::size_t) {
            if (gen != generation) return;
            read_pending = false;
            if (!ec) {
                if (s.got_text()) {
                    events.push_back({ReadEvent::Kind::Text, beast::buffers_to_string(buffer.data())});
                } else {
                    events.push_back({ReadEvent::Kind::Other, {}});
                }
                buffer.consume(buffer.size());
                return;
            }
            broken = true;
            if (ec == websocket::error::closed) {
                if (!close_seen) events.push_back({ReadEvent::Kind::Close, describe_close(s.reason())});
                return;
            }
            events.push_back({ReadEvent::Kind::Error, ec.message()});
        });
    }

    void drop() {
        close_socket();
        drain([&] { return !read_pending; });
        ++generation;
        ws = std::monostate{};
        tcp_stream.reset();
        buffer.clear();
        events.clear();
        read_pending = false;
        broken = false;
        close_seen = false;
    }
};

QueueConnection::QueueConnection(ConnectionLimits limits, std::string extra_ca_pem) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->extra_ca_pem = std::move(extra_ca_pem);
}

QueueConnection::~QueueConnection() = default;

common::Result<std::vector<Ipv4Endpoint>> QueueConnection::resolve(const std::string& host, std::uint16_t port) {
    auto to_endpoint = [port](const asio::ip::address_v4& a) {
        Ipv4Endpoint e;
        e.address = a.to_bytes();
        e.port = port;
        return e;
    };
    ErrorCode literal_error;
    const auto literal = asio::ip::make_address(host, literal_error);
    if (!literal_error) {
        if (literal.is_v4()) return std::vector<Ipv4Endpoint>{to_endpoint(literal.to_v4())};
        return std::vector<Ipv4Endpoint>{};
    }

    struct Resolved : Step {
        tcp::resolver::results_type results;
    };
    auto step = std::make_shared<Resolved>();
    auto resolver = std::make_shared<tcp::resolver>(impl_->ioc);
    resolver->async_resolve(host, std::to_string(port), [step](ErrorCode ec, tcp::resolver::results_type results) {
        step->done = true;
        step->error = ec;
        step->results = std::move(results);
    });
    if (!impl_->run_until([&] { return step->done; }, Clock::now() + impl_->limits.resolve)) {
        // The system's resolver cannot be interrupted; its late answer lands in `step` and is ignored.
        resolver->cancel();
        return std::unexpected(common::Error("name resolution timed out"));
    }
    if (step->error) return std::unexpected(common::Error(step->error.message()));
    std::vector<Ipv4Endpoint> found;
    for (const auto& entry : step->results) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) found.push_back(to_endpoint(address.to_v4()));
    }
    return found;
}

common::Result<void> QueueConnection::connect(const Ipv4Endpoint& endpoint) {
    auto& d = *impl_;
    d.drop();
    d.tcp_stream.emplace(d.ioc);
    auto step = std::make_shared<Step>();
    const tcp::endpoint target(asio::ip::address_v4(endpoint.address), endpoint.port);
    d.tcp_stream->socket().async_connect(target, [step](ErrorCode ec) {
        step->done = true;
        step->error = ec;
    });
    if (!d.run_until([&] { return step->done; }, Clock::now() + d.limits.connect)) {
        d.close_socket();
        d.drain([&] { return step->done; });
        d.tcp_stream.reset();
        return std::unexpected(common::Error(ErrorCode(asio::error::timed_out).message()));
    }
    if (step->error) {
        d.tcp_stream.reset();
        return std::unexpected(common::Error(step->error.message()));
    }
    ErrorCode ignored;
    d.tcp_stream->socket().set_option(tcp::no_delay(true), ignored);
    return {};
}

common::Result<void> QueueConnection::handshake(const QueueUrl& url) {
    auto& d = *impl_;
    if (!d.tcp_stream) return std::unexpected(common::Error("not connected"));
    const auto deadline = Clock::now() + d.limits.handshake;
    auto fail_step = [&](const Step& step, std::string_view what) -> common::Result<void> {
        d.close_socket();
        if (!step.done) {
            d.drain([&] { return step.done; });
            d.drop();
            return std::unexpected(common::Error(fmt::format("{} timed out", what)));
        }
        d.drop();
        return std::unexpected(common::Error(step.error.message()));
    };

    if (url.uses_tls()) {
        TRY_VOID(d.trust_store());
        auto stream = std::make_unique<TlsStream>(std::move(*d.tcp_stream), *d.tls);
        d.tcp_stream.reset();
        SSL* ssl = stream->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        ErrorCode not_ip;
        (void)asio::ip::make_address(url.host, not_ip);
        if (not_ip) {
            SSL_set_tlsext_host_name(ssl, url.host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
        }
        d.ws = std::move(stream);
        auto step = std::make_shared<Step>();
        std::get<std::unique_ptr<TlsStream>>(d.ws)->next_layer().async_handshake(
            asio::ssl::stream_base::client, [step](ErrorCode ec) {
                step->done = true;
                step->error = ec;
            });
        if (!d.run_until([&] { return step->done; }, deadline) || step->error) return fail_step(*step, "TLS handshake");
    } else {
        d.ws = std::make_unique<PlainStream>(std::move(*d.tcp_stream));
        d.tcp_stream.reset();
    }

    auto step = std::make_shared<Step>();
    d.with_ws([&](auto& s) {
        d.configure(s);
        s.async_handshake(url.host_header(), url.target, [step](ErrorCode ec) {
            step->done = true;
            step->error = ec;
        });
    });
    if (!d.run_until([&] { return step->done; }, deadline) || step->error) return fail_step(*step, "WebSocket handshake");
    return {};
}

common::Result<void> QueueConnection::send_text(std::string_view text) {
    auto& d = *impl_;
    if (!d.has_ws() || d.broken) return std::unexpected(common::Error("the connection is closed"));
    auto step = std::make_shared<Step>();
    step->data.assign(text);
    d.with_ws([&](auto& s) {
        s.text(true);
        s.async_write(asio::buffer(step->data), [step](ErrorCode ec, std::size_t) {
            step->done = true;
            step->error = ec;
        });
    });
    if (!d.run_until([&] { return step->done; }, Clock::now() + d.limits.send)) {
        // A half-written frame leaves the stream unusable: end the connection.
        d.broken = true;
        d.close_socket();
        d.drain([&] { return step->done; });
        return std::unexpected(common::Error("sending timed out"));
    }
    if (step->error) {
        d.broken = true;
        return std::unexpected(common::Error(step->error.message()));
    }
    return {};
}

ReadEvent QueueConnection::read(std::chrono::milliseconds limit) {
    auto& d = *impl_;
    if (d.events.empty()) {
        if (!d.has_ws()) return {ReadEvent::Kind::Error, "not connected"};
        if (!d.read_pending && !d.broken) d.with_ws([&](auto& s) { d.start_read(s); });
        d.run_until([&] { return !d.events.empty(); }, Clock::now() + limit);
        if (d.events.empty()) {
            if (d.broken && !d.read_pending) return {ReadEvent::Kind::Error, "the connection is closed"};
            return {ReadEvent::Kind::Idle, {}};
        }
    }
    ReadEvent event = std::move(d.events.front());
    d.events.pop_front();
    return event;
}

void QueueConnection::close() {
    auto& d = *impl_;
    if (d.has_ws() && !d.broken) {
        auto step = std::make_shared<Step>();
        d.with_ws([&](auto& s) {
            s.async_close(websocket::close_code::normal, [step](ErrorCode ec) {
                step->done = true;
                step->error = ec;
            });
        });
        d.run_until([&] { return step->done; }, Clock::now() + d.limits.close);
    }
    d.drop();
}

void QueueConnection::drop() { impl_->drop(); }

}  // namespace matchmaking
