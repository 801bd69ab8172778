#pragma once
// The loopback HTTPS fake of the online service (fake_service.py), started for one test fixture
// and ended with it. Header-only, so any test binary can use it without a link change.
//
//   FakeService fake;                       // makes its CA and certificate, listens on 127.0.0.1
//   client options: extra_ca_pem = fake.ca_pem(); address base fake.base_url()
//   fake.add_routes(R"([{"method":"GET","path":"/me","status":200,"body":"{}"}])");
//   fake.requests();                        // what reached the service, in order
//
// Not thread-safe; use it from the test's thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern char** environ;

namespace glisso::testing {

class FakeService {
public:
    FakeService() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "glisso-fake-service-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string script = std::string(GLISSO_SOURCE_DIR) + "/testing/fake-service/fake_service.py";
        const std::string dir = dir_.string();
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", dir.c_str(), nullptr};
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the fake service");
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto ready = nlohmann::json::parse(line, nullptr, false);
        if (!ready.is_object()) throw std::runtime_error("the fake service did not start: " + line);
        port_ = ready["port"].get<std::uint16_t>();
        control_port_ = ready["control_port"].get<std::uint16_t>();
        std::ifstream ca(ready["ca"].get<std::string>());
        std::stringstream ss;
        ss << ca.rdbuf();
        ca_pem_ = ss.str();
    }
    ~FakeService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>", no trailing slash.
    [[nodiscard]] std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The plain-http control port: also the place where a wrongly followed redirect would land.
    [[nodiscard]] std::uint16_t control_port() const { return control_port_; }
    [[nodiscard]] std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(control_port_); }
    // The test CA that signed the service's certificate (PEM).
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

    void add_routes(std::string_view routes_json) { control("POST", "/routes", routes_json); }
    void reset() { control("POST", "/reset", ""); }
    void set_user_document(std::string_view raw) { control("PUT", "/user-document", raw); }
    // The service's sign-in without a browser: for the sign-in page address `url`, issues a code
    // for its challenge and returns the callback address it would redirect to.
    [[nodiscard]] std::string sign_in_redirect(std::string_view url) {
        const auto q = url.find('?');
        return nlohmann::json::parse(control("GET", "/sign-in?" + std::string(url.substr(q + 1)), "")).get<std::string>();
    }
    [[nodiscard]] nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/requests", "")); }
    [[nodiscard]] int connections() { return nlohmann::json::parse(control("GET", "/connections", "")).get<int>(); }
    [[nodiscard]] nlohmann::json plain_requests() {
        return nlohmann::json::parse(control("GET", "/plain-requests", ""));
    }

private:
    // One HTTP/1.0 exchange with the control port; returns the body.
    std::string control(std::string_view method, std::string_view path, std::string_view body) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(control_port_);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            throw std::runtime_error("fake service control port unreachable");
        }
        std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        for (std::string_view rest = req; !rest.empty();) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto split = answer.find("\r\n\r\n");
        if (split == std::string::npos || !answer.starts_with("HTTP/1.0 200"))
            throw std::runtime_error("fake service control request failed: " + answer);
        return answer.substr(split + 4);
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::string ca_pem_;
};

}  // namespace glisso::testing
