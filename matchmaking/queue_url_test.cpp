#include "matchmaking/queue_url.h"

#include <gtest/gtest.h>

namespace matchmaking {
namespace {

TEST(QueueUrl, PartsAndDefaultPorts) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* target;
        const char* host_header;
        bool tls;
    };
    const Case cases[] = {
        {"wss://mm.example/v1/queue", "mm.example", 443, "/v1/queue", "mm.example", true},
        {"ws://MM.Example", "mm.example", 80, "/", "mm.example", false},
        {"WSS://127.0.0.1:9000/q?x=1#frag", "127.0.0.1", 9000, "/q?x=1", "127.0.0.1:9000", true},
        {"http://h/", "h", 80, "/", "h", false},
        {"ws://user:pw@h:81/a", "h", 81, "/a", "h:81", false},
        {"ws://[::1]:7/", "::1", 7, "/", "[::1]:7", false},
        {"ws://h:/x", "h", 80, "/x", "h", false},
    };
    for (const auto& c : cases) {
        const auto url = parse_queue_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->effective_port(), c.port) << c.text;
        EXPECT_EQ(url->target, c.target) << c.text;
        EXPECT_EQ(url->host_header(), c.host_header) << c.text;
        EXPECT_EQ(url->uses_tls(), c.tls) << c.text;
    }
}

TEST(QueueUrl, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "relative URL without a base"},
        {"/v1/queue", "relative URL without a base"},
        {"1ws://h/", "relative URL without a base"},
        {"mailto:someone", "matchmaking URL has no host"},
        {"wss:///v1/queue", "empty host"},
        {"wss://h:65536/", "invalid port number"},
        {"wss://h:-1/", "invalid port number"},
        {"wss://h o/", "invalid URL character"},
        {"wss://h/\r\nX-Injected: 1", "invalid URL character"},
        {"wss://h<>/", "invalid domain character"},
        {"wss://[::1/", "invalid IPv6 address"},
        {"wss://[zz]/", "invalid IPv6 address"},
    };
    for (const auto& [text, error] : cases) {
        const auto url = parse_queue_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error(), error) << text;
    }
}

TEST(QueueUrl, LogFormDropsCredentialsAndQuery) {
    EXPECT_EQ(loggable_queue_url("wss://user:secret@mm.example:444/v1/queue?key=abc#x"), "wss://mm.example:444/v1/queue");
    EXPECT_EQ(loggable_queue_url("ws://127.0.0.1:5/v1/queue"), "ws://127.0.0.1:5/v1/queue");
    EXPECT_EQ(loggable_queue_url("secret-without-scheme"), "<invalid address>");
}

TEST(QueueUrl, ChoiceOfAddress) {
    EXPECT_EQ(choose_queue_url(nullptr), builtin_queue_url());
    EXPECT_EQ(choose_queue_url(""), builtin_queue_url());
    EXPECT_EQ(choose_queue_url("\xff\xfe"), builtin_queue_url());
    EXPECT_EQ(choose_queue_url("ws://127.0.0.1:1/v1/queue"), "ws://127.0.0.1:1/v1/queue");
    const auto builtin = parse_queue_url(builtin_queue_url());
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->scheme, "wss");
    EXPECT_EQ(builtin->target, "/v1/queue");
}

TEST(QueueUrl, Loopback) {
    for (const char* text : {"ws://localhost/", "ws://127.0.0.1/", "ws://127.9.9.9:1/", "ws://[::1]/"})
        EXPECT_TRUE(is_loopback_host(*parse_queue_url(text))) << text;
    for (const char* text : {"ws://mm.example/", "ws://10.0.0.1/", "ws://[::2]/", "ws://128.0.0.1/"})
        EXPECT_FALSE(is_loopback_host(*parse_queue_url(text))) << text;
}

}  // namespace
}  // namespace matchmaking
