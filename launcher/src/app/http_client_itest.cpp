// The HTTP client against a real HTTPS server (Python's http.server with a certificate
// authority made by openssl for this run) on 127.0.0.1.

#include "launcher/src/app/http_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace launcher {
namespace {

HttpRequest request(std::string address, std::string method = "GET", Headers headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(address);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The Python peer as a child process for the whole suite.
class HttpsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() / ("http-peer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string script = GLISSO_SOURCE_DIR "/launcher/src/app/http_client_test_server.py";
        const std::string dir = folder_.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(dir.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* from_peer = ::fdopen(out[0], "r");
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, from_peer), nullptr) << "the peer did not start";
        std::fclose(from_peer);
        ASSERT_EQ(std::sscanf(line, "port %d", &port_), 1) << line;
        ca_ = read_text(folder_ / "ca.pem");
        other_ca_ = read_text(folder_ / "other-ca.pem");
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    static std::string url(std::string_view path) { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    static HttpClient client(std::optional<std::string> ca, std::optional<std::chrono::milliseconds> total = {}) {
        auto c = HttpClient::create({.user_agent = "tandro-hq-launcher/0.1.0",
                                     .connect_timeout = std::chrono::seconds(10),
                                     .total_timeout = total,
                                     .extra_ca_pem = std::move(ca)});
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    static inline std::filesystem::path folder_;
    static inline pid_t pid_ = -1;
    static inline int port_ = 0;
    static inline std::string ca_;
    static inline std::string other_ca_;
};

TEST_F(HttpsPeer, TrustAndSchemeRules) {
    struct Case {
        const char* name;
        std::optional<std::string> ca;
        std::string address;
        bool ok;
        std::string error_part;  // part of the error text when it fails
    };
    const Case cases[] = {
        {"trusted authority", ca_, url("/hello"), true, ""},
        {"redirect within https", ca_, url("/redirect-https"), true, ""},
        {"unknown authority", other_ca_, url("/hello"), false, "certificate"},
        {"only the built-in roots", std::nullopt, url("/hello"), false, "certificate"},
        {"plain http refused", ca_, "http://127.0.0.1:" + std::to_string(port_) + "/hello", false, "http"},
        {"redirect to http refused", ca_, url("/redirect-http"), false, "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client(c.ca).send(request(c.address));
        ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().text());
        if (c.ok) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "hello");
            EXPECT_EQ(response->header("x-TEST"), "yes");
        } else {
            EXPECT_NE(response.error().text().find(c.error_part), std::string::npos) << response.error().text();
            EXPECT_NE(response.error().text().find("error sending request for url (http"), std::string::npos);
        }
    }
}

TEST_F(HttpsPeer, MethodsBodiesAndHeadersReachTheServer) {
    const HttpClient c = client(ca_);
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const std::string body = method == "GET" ? "" : "{\"n\":" + std::string(3000, '1') + "}";
        auto response = c.send(request(url("/echo"), method, {{"Authorization", "Bearer t0k"}}, body));
        ASSERT_TRUE(response) << response.error().text();
        ASSERT_EQ(response->status, 200);
        const auto echoed = nlohmann::json::parse(response->body);
        EXPECT_EQ(echoed["method"], method);
        EXPECT_EQ(echoed["body"], body);
        EXPECT_EQ(echoed["userAgent"], "tandro-hq-launcher/0.1.0");
        EXPECT_EQ(echoed["authorization"], "Bearer t0k");
    }
    auto missing = c.send(request(url("/missing")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpsPeer, CopiesShareOneConnectionPool) {
    const HttpClient first = client(ca_);
    const HttpClient copy = first;  // NOLINT: the copy is the point
    auto before = first.send(request(url("/connections")));
    ASSERT_TRUE(before) << before.error().text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(copy.send(request(url("/hello"))));
    auto after = first.send(request(url("/connections")));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, before->body) << "requests opened new connections instead of reusing one";
}

TEST_F(HttpsPeer, StreamingSeesTheHeadFirstAndCanStop) {
    const HttpClient c = client(ca_);
    std::size_t received = 0;
    bool head_first = false;
    auto status = c.stream(request(url("/big")),
                           {[&](long code, const Headers& headers) {
                                head_first = received == 0 && code == 200;
                                HttpResponse head{code, headers, {}};
                                EXPECT_EQ(head.header("content-length"), std::to_string(4 << 20));
                                return true;
                            },
                            [&](std::span<const char> piece) {
                                received += piece.size();
                                return received < 100000;  // stop early
                            }});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(head_first);
    EXPECT_GE(received, 100000u);
    EXPECT_LT(received, std::size_t{4} << 20);

    // A handler that refuses the head receives no body at all.
    std::size_t after_refusal = 0;
    auto refused = c.stream(request(url("/big")), {[](long, const Headers&) { return false; },
                                                   [&](std::span<const char> piece) {
                                                       after_refusal += piece.size();
                                                       return true;
                                                   }});
    ASSERT_TRUE(refused);
    EXPECT_EQ(after_refusal, 0u);
}

TEST_F(HttpsPeer, TotalTimeoutEndsASlowRequest) {
    auto response = client(ca_, std::chrono::milliseconds(300)).send(request(url("/slow")));
    ASSERT_FALSE(response);
    // "Operation timed out ..." or, when the machine is slow, "SSL connection timeout".
    const std::string& text = response.error().text();
    EXPECT_TRUE(text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos) << text;
}

}  // namespace
}  // namespace launcher
