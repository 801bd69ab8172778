/*
 * Test helpers built on POSIX calls: a self-deleting temporary folder, whole-file reads and
 * writes, a child-process runner that collects stdout, and a loopback TCP client. Failures mostly
 * show up in return values: an invalid Fd, exit code -1 or nullopt. TempDir aborts when it cannot
 * create its folder, and send_all just stops.
 */
#pragma once
// Helpers for the online code's tests: temporary folders, loopback sockets and running real
// programs (node, minisign, openssl) with their output captured. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/src/practice/process.h"

namespace launcher::online::testing {

class TempDir {
public:
    // mkdtemp fills in the six X's in place, which is why the template is a mutable string.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "glisso-online-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Not copyable, so only one object ever deletes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    // trunc replaces any earlier content, and binary mode writes the bytes exactly as given.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ProgramOutput {
    int exit_code = -1;
    std::string out;
};

// Runs `program` with `args`, stdin from /dev/null, stdout captured, stderr inherited.
inline ProgramOutput run_program(const std::filesystem::path& program, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env_add = std::move(env);
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    auto child = spawn_process(o);
    // Exit code stays -1 when the spawn fails or when the child reports no exit code.
    if (!child) return {};
    ProgramOutput result;
    auto out = child->take_stdout();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out->get(), buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    // Waiting comes only after stdout reached end of file, so a child that fills the pipe is never
    // left blocked while we wait for it.
    auto status = child->wait();
    if (status && status->code()) result.exit_code = static_cast<int>(*status->code());
    return result;
}

inline Fd connect_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Any error or
        // zero ends the loop without being reported.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the peer sends until it closes; none when it is still open after `timeout`.
inline std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[4096];
    for (;;) {
        // The time left is recomputed each round, so the whole read stays within `timeout` however
        // many pieces arrive.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed. An error also ends the read, and either way the bytes
        // received so far are returned.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace launcher::online::testing
