// The WebSocket connection's own deadlines against the fake queue on loopback.

#include "matchmaking/queue_connection.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fake-mm/fake_mm_server.h"

namespace matchmaking {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;


TEST(QueueConnection, ASendThatTheServerDoesNotTakeEndsAtItsDeadline) {
    glisso::testing::FakeMmServer server(
        Json{{"connections", Json::array({Json::array({{{"pause_reading", true}}})})}}.dump());
    ConnectionLimits limits;
    limits.send = 300ms;
    QueueConnection connection(limits);
    const auto url = parse_queue_url(server.url());
    ASSERT_TRUE(url);
    const auto addresses = connection.resolve(url->host, url->effective_port());
    ASSERT_TRUE(addresses && addresses->size() == 1);
    ASSERT_TRUE(connection.connect(addresses->front()));
    ASSERT_TRUE(connection.handshake(*url));

    // Socket buffers take a few megabytes; after that only the deadline ends the write.
    const std::string big(1024 * 1024, 'x');
    const auto begin = Clock::now();
    common::Result<void> sent;
    int sends = 0;
    while ((sent = connection.send_text(big)) && Clock::now() - begin < 20s) ++sends;
    ASSERT_FALSE(sent) << "still sending after " << sends << " MiB";
    EXPECT_EQ(sent.error().text(), "sending timed out");
    // Given up: neither a read nor a send touches the socket again (a new send would wait out
    // the limit and answer "sending timed out" once more).
    const ReadEvent read = connection.read(10ms);
    EXPECT_EQ(read.kind, ReadEvent::Kind::Error) << "the connection is given up";
    EXPECT_EQ(read.payload, "the connection is closed");
    const auto again = connection.send_text("{}");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "the connection is closed");
}

TEST(QueueConnection, ReadsWaitAtMostTheirLimitAndKeepTheConnection) {
    // The server says nothing until the client speaks, so every read before that can only end
    // at its limit: how often the scheduler lets the test run changes nothing.
    glisso::testing::FakeMmServer server(
        Json{{"connections", Json::array({Json::array({{{"wait", "join"}, {"timeout_s", 600}}, {{"send", "late"}}})})}}
            .dump());
    QueueConnection connection;
    const auto url = parse_queue_url(server.url());
    const auto addresses = connection.resolve(url->host, url->effective_port());
    ASSERT_TRUE(connection.connect(addresses->front()));
    ASSERT_TRUE(connection.handshake(*url));
    for (int i = 0; i < 4; ++i) {
        const auto begin = Clock::now();
        const ReadEvent event = connection.read(50ms);
        const auto took = Clock::now() - begin;
        EXPECT_EQ(event.kind, ReadEvent::Kind::Idle) << "read " << i << ": " << event.payload;
        // The read's own limit is what it promises; the bound above it only has to tell a read
        // that waits for data (or for ever) from one that keeps its limit on a starved machine.
        EXPECT_GE(took, 50ms) << "read " << i << " returned Idle before its limit";
        EXPECT_LT(took, 50ms + 30s) << "read " << i << " overran its limit";
    }
    ASSERT_TRUE(connection.send_text(R"({"type":"join"})"));
    // The idle reads kept the connection: the answer to the message comes on it.
    const ReadEvent event = connection.read(60s);
    EXPECT_EQ(event.kind, ReadEvent::Kind::Text) << event.payload;
    EXPECT_EQ(event.payload, "late");
}


// The TLS and WebSocket handshakes for `host` with a server on 127.0.0.1, dialled by the test
// itself as a resolver would for any name, so only the name check can refuse a wrong one.
common::Result<void> handshake_as(const std::string& host, const glisso::testing::FakeMmServer& server) {
    QueueConnection connection({}, server.ca_pem());
    const auto url = parse_queue_url(fmt::format("wss://{}:{}/v1/queue", host, server.port()));
    if (!url) return std::unexpected(common::Error(url.error()));
    TRY_VOID(connection.connect(Ipv4Endpoint{{127, 0, 0, 1}, static_cast<std::uint16_t>(server.port())}));
    return connection.handshake(*url);
}

TEST(QueueConnection, TlsChecksTheNameInTheAddress) {
    // The server's certificate names 127.0.0.1 and localhost.
    glisso::testing::FakeMmServer server(Json{{"connections", Json::array({Json::array(), Json::array(),
                                                                            Json::array(), Json::array()})}}
                                             .dump(),
                                         glisso::testing::FakeMmServer::Tls::On);
    struct Case {
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"queue.example.test", false},  // a name the certificate does not hold
        {"192.0.2.1", false},            // an address it does not hold (never dialled)
    };
    for (const auto& c : cases) {
        const auto handshake = handshake_as(c.host, server);
        EXPECT_EQ(handshake.has_value(), c.accepted) << c.host << ": " << (handshake ? "" : handshake.error().text());
    }
}

TEST(QueueConnection, TlsFindsTheNameOnlyAmongTheAlternativeNames) {
    // The same name, localhost: among the certificate's alternative names it is accepted; as its
    // common name alone (no alternative names) it is refused.
    using glisso::testing::FakeMmServer;
    struct Case {
        const char* label;
        FakeMmServer::Tls tls;
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"alternative name", FakeMmServer::Tls::On, "localhost", true},
        {"common name only", FakeMmServer::Tls::LocalhostInSubjectOnly, "localhost", false},
        {"common name only, by address", FakeMmServer::Tls::LocalhostInSubjectOnly, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        FakeMmServer server(Json{{"connections", Json::array({Json::array()})}}.dump(), c.tls);
        const auto handshake = handshake_as(c.host, server);
        ASSERT_EQ(handshake.has_value(), c.accepted) << c.label << ": " << (handshake ? "" : handshake.error().text());
        if (!c.accepted) EXPECT_NE(handshake.error().text().find("certificate verify failed"), std::string::npos) << c.label;
    }
}

}  // namespace
}  // namespace matchmaking
