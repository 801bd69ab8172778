// The connection's own steps (resolve, connect, deadlines, events). Beast's WebSocket code lives
// behind websocket_stream.h, one translation unit per transport.
#include "matchmaking/queue_connection.h"

#include <algorithm>
#include <deque>
#include <optional>

#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "common/ca_bundle.h"
#include "matchmaking/websocket_stream.h"

namespace matchmaking {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// What an asynchronous step left behind. Shared with its handler, so a handler that runs late
// (after its caller gave up) touches only this.
struct Step {
    bool done = false;
    ErrorCode error;
    std::string data;  // a write's bytes, kept alive until the write ends
};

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
    std::optional<tcp::socket> socket;  // connected, before the handshake
    std::unique_ptr<WebSocketStream> ws;
    std::deque<ReadEvent> events;
    // A connection's handlers carry its generation: one that completes after a drop is ignored.
    std::uint64_t generation = 0;
    bool read_pending = false;
    bool broken = false;
    bool close_seen = false;

    ~Impl() { drop(); }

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

    // Runs what is ready until the bytes written so far are out: nothing more runs and the socket
    // takes more (a write still blocked would be waiting for just that). Reads still pending, such
    // as a closing handshake's wait for the answer, are not waited for. Gives up at the deadline.
    void flush(Clock::time_point deadline) {
        using std::chrono::milliseconds;
        while (true) {
            if (ioc.poll() == 0) {
                // Nothing ready. A write still blocked waits for the socket to take bytes; once it
                // does, the next poll runs that write. If that poll runs nothing, all is out.
                const auto left = std::max(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(0));
                if (!takes_bytes(left) || ioc.poll() == 0) return;
            }
            if (Clock::now() >= deadline) return;
        }
    }

    // True when the socket takes more bytes within `wait`, or never will (closed already, an error
    // or a hang-up: nothing more goes out then either).
    [[nodiscard]] bool takes_bytes(std::chrono::milliseconds wait) const {
        // A closing handshake answered at once has closed the socket already; poll() would skip a
        // negative descriptor and sleep the whole wait.
        pollfd fd{ws->native_socket(), POLLOUT, 0};
        if (fd.fd < 0) return true;
        if (::poll(&fd, 1, static_cast<int>(wait.count())) != 1) return false;
        return (fd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
    }

    void close_socket() {
        ErrorCode ignored;
        if (socket) socket->close(ignored);
        if (ws) ws->close_socket();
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

    void configure() {
        const std::uint64_t gen = generation;
        ws->configure(limits.max_message, [this, gen](bool close, std::string description) {
            if (gen != generation) return;
            if (close) {
                close_seen = true;
                events.push_back({ReadEvent::Kind::Close, std::move(description)});
            } else {
                events.push_back({ReadEvent::Kind::Other, {}});
            }
        });
    }

    void start_read() {
        read_pending = true;
        const std::uint64_t gen = generation;
        ws->async_read([this, gen](ErrorCode ec, WsRead read) {
            if (gen != generation) return;
            read_pending = false;
            if (!ec) {
                if (read.text) {
                    events.push_back({ReadEvent::Kind::Text, std::move(read.payload)});
                } else {
                    events.push_back({ReadEvent::Kind::Other, {}});
                }
                return;
            }
            broken = true;
            if (ws->is_closed_error(ec)) {
                if (!close_seen) events.push_back({ReadEvent::Kind::Close, ws->close_description()});
                return;
            }
            events.push_back({ReadEvent::Kind::Error, ec.message()});
        });
    }

    void drop() {
        close_socket();
        drain([&] { return !read_pending; });
        ++generation;
        ws.reset();
        socket.reset();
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
    d.socket.emplace(d.ioc);
    auto step = std::make_shared<Step>();
    const tcp::endpoint target(asio::ip::address_v4(endpoint.address), endpoint.port);
    d.socket->async_connect(target, [step](ErrorCode ec) {
        step->done = true;
        step->error = ec;
    });
    if (!d.run_until([&] { return step->done; }, Clock::now() + d.limits.connect)) {
        d.close_socket();
        d.drain([&] { return step->done; });
        d.socket.reset();
        return std::unexpected(common::Error(ErrorCode(asio::error::timed_out).message()));
    }
    if (step->error) {
        d.socket.reset();
        return std::unexpected(common::Error(step->error.message()));
    }
    ErrorCode ignored;
    d.socket->set_option(tcp::no_delay(true), ignored);
    return {};
}

common::Result<void> QueueConnection::handshake(const QueueUrl& url) {
    auto& d = *impl_;
    if (!d.socket) return std::unexpected(common::Error("not connected"));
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
    auto finish = [](const std::shared_ptr<Step>& step) {
        return [step](ErrorCode ec) {
            step->done = true;
            step->error = ec;
        };
    };

    if (url.uses_tls()) {
        TRY_VOID(d.trust_store());
        d.ws = make_tls_websocket(std::move(*d.socket), *d.tls, url.host);
        d.socket.reset();
        auto step = std::make_shared<Step>();
        d.ws->async_tls_handshake(finish(step));
        if (!d.run_until([&] { return step->done; }, deadline) || step->error) return fail_step(*step, "TLS handshake");
    } else {
        d.ws = make_plain_websocket(std::move(*d.socket));
        d.socket.reset();
    }

    auto step = std::make_shared<Step>();
    d.configure();
    d.ws->async_handshake(url.host_header(), url.target, finish(step));
    if (!d.run_until([&] { return step->done; }, deadline) || step->error) return fail_step(*step, "WebSocket handshake");
    return {};
}

common::Result<void> QueueConnection::send_text(std::string_view text) {
    auto& d = *impl_;
    if (!d.ws || d.broken) return std::unexpected(common::Error("the connection is closed"));
    auto step = std::make_shared<Step>();
    step->data.assign(text);
    d.ws->async_write_text(step->data, [step](ErrorCode ec) {
        step->done = true;
        step->error = ec;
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
        if (!d.ws) return {ReadEvent::Kind::Error, "not connected"};
        if (!d.read_pending && !d.broken) d.start_read();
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
    if (d.ws && !d.broken) {
        // Starting the close writes the close frame into the socket at once when there is room;
        // the peer's answer is not waited for, so a service that stopped reading cannot hold back
        // what the caller does next. Errors are nobody's concern by then.
        d.ws->async_close_normal([](ErrorCode) {});
        d.flush(Clock::now() + d.limits.close);
    }
    d.drop();
}

void QueueConnection::drop() { impl_->drop(); }

}  // namespace matchmaking
