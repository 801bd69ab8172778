#pragma once
// Test fixture: the loopback HTTPS stand-in of the service (https_fake.py) with its own test
// certificate authorities, made by openssl for each test process.
//
// The server's certificate names service.glisso.test and v6only.glisso.test; `resolver()` maps
// service.glisso.test to 127.0.0.1 and v6only.glisso.test to ::1 only, so the service client's
// IPv4-only rule can be tested without touching the system's resolver. Nothing leaves 127.0.0.1.

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glisso-hq-api/api_client.h"
#include "testing/event_bound.h"
#include "testing/fakehost/child_process.h"

namespace glisso_hq_api::test {

inline constexpr const char* kServiceHost = "service.glisso.test";
inline constexpr const char* kV6OnlyHost = "v6only.glisso.test";

// The PEM text of a file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = fakehost::run_program(argv);
    if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + run.stderr_text);
}

// A certificate authority in `dir`: <name>.pem and <name>.key.
inline void make_ca(const std::string& dir, const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

class HttpsFake {
public:
    enum class Names {
        Alternative,  // the service's names and 127.0.0.1 among the alternative names
        SubjectOnly,  // the service's name as the common name, no alternative names at all
    };

    // `routes`: path -> {"status", "body" | "body_hex", "content_type"}. `close_every`: every so
    // many connections are dropped after their first answer (0: none).
    explicit HttpsFake(const nlohmann::json& routes = nlohmann::json::object(), int close_every = 0,
                       Names names = Names::Alternative) {
        const std::string d = dir_.path();
        make_ca(d, "glisso-test-ca");
        make_ca(d, "other-test-ca");
        {
            std::ofstream ext(d + "/server.ext");
            if (names == Names::Alternative)
                ext << "subjectAltName=DNS:" << kServiceHost << ",DNS:" << kV6OnlyHost << ",IP:127.0.0.1\n";
            ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        }
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/server.key", "-out", d + "/server.csr", "-subj", std::string("/CN=") + kServiceHost});
        openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/glisso-test-ca.pem", "-CAkey",
                 d + "/glisso-test-ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
                 d + "/server.ext"});
        {
            std::ofstream out(d + "/routes.json");
            out << routes.dump();
        }
        server_.emplace(fakehost::RunningProcess::start(
            {fakehost::kPython, std::string(GLISSO_SOURCE_DIR) + "/glisso-hq-api/test_service/https_fake.py", "--cert",
             d + "/server.pem", "--key", d + "/server.key", "--routes", d + "/routes.json", "--close-every",
             std::to_string(close_every)}));
        const auto line = server_->read_line();
        if (!line || !line->starts_with("port ")) throw std::runtime_error("the HTTPS fake did not start");
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base(const std::string& host = kServiceHost) const {
        return "https://" + host + ":" + std::to_string(port_);
    }
    [[nodiscard]] std::string test_ca() const { return read_file(dir_.path() + "/glisso-test-ca.pem"); }
    [[nodiscard]] std::string other_ca() const { return read_file(dir_.path() + "/other-test-ca.pem"); }

    // service.glisso.test -> 127.0.0.1; v6only.glisso.test -> ::1; anything else fails.
    [[nodiscard]] static SystemResolver resolver() {
        return [](std::string_view host, std::uint16_t port) -> common::Result<std::vector<SocketAddress>> {
            if (host == kServiceHost) return std::vector<SocketAddress>{SocketAddress::ipv4("127.0.0.1", port)};
            if (host == kV6OnlyHost) return std::vector<SocketAddress>{SocketAddress::ipv6("::1", port)};
            return std::unexpected(common::Error("failed to lookup address information: Name or service not known"));
        };
    }

    // A client of the fake: the test CA, the fake's resolver, `api_base` below the fake. Its
    // time-out is the tests' event bound unless a test of the time-out gives one: with the
    // service's 5 s, a request to the fake on a machine starved of CPU failed a sound test.
    [[nodiscard]] ApiClient client(const std::string& path_prefix = "", std::string version = "3.1.0",
                                   std::chrono::milliseconds timeout = testing_waits::kEventBound) const {
        ApiClientOptions options;
        options.version = std::move(version);
        options.api_base = base() + path_prefix;
        options.timeout = timeout;
        options.roots_pem = test_ca();
        options.resolver = resolver();
        return ApiClient::from_options(std::move(options));
    }

private:
    fakehost::TempDir dir_;
    std::optional<fakehost::RunningProcess> server_;
    std::uint16_t port_ = 0;
};

}  // namespace glisso_hq_api::test
