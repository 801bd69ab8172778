// The two STUN exports as the emulator uses them: a request built by the library, sent over UDP to
// a real STUN server on loopback (coturn's turnserver, STUN only), its answer read back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace {

using fakehost::Library;

class UdpSocket {
public:
    // sin_port stays 0, so bind takes a free ephemeral port on loopback. A failed bind is recorded
    // as a test failure, and the test goes on.
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    }
    ~UdpSocket() { ::close(fd_); }
    // Reads back the port the kernel chose at bind.
    [[nodiscard]] std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send_to(std::uint16_t port, const std::uint8_t* data, std::size_t size) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Waits up to timeout_ms and returns empty on timeout, poll error or recv failure. Datagrams
    // longer than 2048 bytes are cut short by recv.
    std::vector<std::uint8_t> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<std::uint8_t> buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

private:
    int fd_ = -1;
};

// coturn in STUN-only mode on a free loopback port, for the life of the object.
struct StunServer {
    // Members are initialised in declaration order, so dir and port are set before process uses
    // them in its arguments.
    fakehost::TempDir dir;
    std::uint16_t port = [] { return UdpSocket().port(); }();  // free a moment ago
    fakehost::RunningProcess process = fakehost::RunningProcess::start(
        {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log",
         "--listening-ip", "127.0.0.1", "--listening-port", std::to_string(port), "--log-file", dir.path() + "/turn.log",
         "--pidfile", dir.path() + "/turn.pid", "--userdb", dir.path() + "/turndb"});
};

TEST(StunExports, RealServerAnswerGivesTheMappedLoopbackEndpoint) {
    const auto& lib = Library::load();
    StunServer server;
    UdpSocket socket;

    std::array<std::uint8_t, 20> request{};
    std::vector<std::uint8_t> answer;
    // The server takes a moment to start listening: ask until it answers.
    for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
        // Each attempt builds a new request and waits 100 ms, so the server gets about 10 s to
        // come up.
        lib.glsrx_stun_build_request(request.data());
        socket.send_to(server.port, request.data(), request.size());
        answer = socket.receive(100);
    }
    ASSERT_FALSE(answer.empty()) << "no answer from turnserver on port " << server.port;
    // That answer may be to an earlier request: drain late ones, then one clean exchange.
    while (!socket.receive(50).empty()) {
    }
    lib.glsrx_stun_build_request(request.data());
    socket.send_to(server.port, request.data(), request.size());
    answer = socket.receive(2000);
    ASSERT_FALSE(answer.empty());

    StunMappedAddress out;
    // The 0xEE fill shows any byte the call leaves unwritten.
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(lib.glsrx_stun_parse_response(request.data(), answer.data(), answer.size(), &out), 1);
    EXPECT_EQ(out.found, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out.address, out.address + 4), (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(out.unused, 0xEE) << "byte 5 is never written";
    // The exchange stays on loopback with no translation, so the server reports the socket's own
    // bound port.
    EXPECT_EQ(out.port, socket.port());

    // The same answer does not belong to a newer request.
    std::array<std::uint8_t, 20> newer{};
    // The newer request carries a different transaction id, so the old answer fails the id
    // comparison, 0 comes back and untouched keeps its fill.
    lib.glsrx_stun_build_request(newer.data());
    StunMappedAddress untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    EXPECT_EQ(lib.glsrx_stun_parse_response(newer.data(), answer.data(), answer.size(), &untouched), 0);
    EXPECT_EQ(untouched.found, 0x77);
}

TEST(StunExports, NullPointersGiveFalseWithoutReading) {
    const auto& lib = Library::load();
    std::array<std::uint8_t, 20> request{};
    lib.glsrx_stun_build_request(request.data());
    const std::array<std::uint8_t, 8> header = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), request.begin()));

    // The RFC 5769 sample answer to this request: 192.0.2.1:32853.
    std::vector<std::uint8_t> answer = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    // Copying the request's transaction id into bytes 8..19 makes this answer belong to the
    // request.
    answer.insert(answer.end(), request.begin() + 8, request.end());
    answer.insert(answer.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});
    StunMappedAddress out{};
    // Each null argument returns 0, and out keeps its zero initialisation, which the later found
    // check confirms.
    EXPECT_EQ(lib.glsrx_stun_parse_response(nullptr, answer.data(), answer.size(), &out), 0);
    EXPECT_EQ(lib.glsrx_stun_parse_response(request.data(), nullptr, answer.size(), &out), 0);
    EXPECT_EQ(lib.glsrx_stun_parse_response(request.data(), answer.data(), answer.size(), nullptr), 0);
    EXPECT_EQ(out.found, 0);
    ASSERT_EQ(lib.glsrx_stun_parse_response(request.data(), answer.data(), answer.size(), &out), 1);
    // Checks the raw layout: found at byte 0, the address from byte 1, and the port at bytes 6-7
    // in host order. Here 0x55 then 0x80 gives 0x8055, which is 32853.
    unsigned char raw[8];
    std::memcpy(raw, &out, 8);
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_EQ(raw[1], 0xC0);
    EXPECT_EQ(raw[4], 0x01);
    EXPECT_EQ(raw[6], 0x55);
    EXPECT_EQ(raw[7], 0x80);
}

}  // namespace
