#pragma once
// The loopback fake of the matchmaking queue (fake_mm_server.py), started for one test and ended
// with it. Header-only; link fakehost (RunningProcess, TempDir).
//
//   FakeMmServer server(R"({"connections": [[{"wait": "join"}, {"send": "{\"type\":\"joined\",...}"}]]})");
//   queue address: server.url()       (ws://127.0.0.1:P/v1/queue, or wss:// with Tls::On)
//   TLS authority: server.ca_pem()
//   server.transcript()               what happened so far, one JSON object per event

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fakehost/child_process.h"

namespace glisso::testing {

class FakeMmServer {
public:
    // On: a certificate for 127.0.0.1 and localhost in its alternative names. LocalhostInSubjectOnly:
    // a certificate with the common name localhost and no alternative names.
    enum class Tls { Off, On, LocalhostInSubjectOnly };

    explicit FakeMmServer(const std::string& scenario, Tls tls = Tls::Off) : tls_(tls) {
        {
            std::ofstream(dir_.path() + "/scenario.json") << scenario;
        }
        std::vector<std::string> argv = {fakehost::kPython,
                                         std::string(GLISSO_SOURCE_DIR) + "/testing/fake-mm/fake_mm_server.py",
                                         "--dir", dir_.path(), "--scenario", dir_.path() + "/scenario.json",
                                         "--transcript", dir_.path() + "/transcript.jsonl"};
        if (tls == Tls::On) argv.push_back("--tls");
        if (tls == Tls::LocalhostInSubjectOnly) argv.insert(argv.end(), {"--tls-subject-only", "localhost"});
        process_.emplace(fakehost::RunningProcess::start(argv));
        const auto line = process_->read_line(std::chrono::seconds(30));
        const auto ready = nlohmann::json::parse(line.value_or(""), nullptr, false);
        if (!ready.is_object()) throw std::runtime_error("the fake matchmaking server did not start: " + line.value_or(""));
        port_ = ready["port"].get<int>();
        if (tls != Tls::Off) {
            std::ifstream ca(ready["ca"].get<std::string>());
            std::stringstream ss;
            ss << ca.rdbuf();
            ca_pem_ = ss.str();
        }
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const {
        return std::string(tls_ != Tls::Off ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/v1/queue";
    }
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

    [[nodiscard]] nlohmann::json transcript() const {
        nlohmann::json events = nlohmann::json::array();
        std::ifstream in(dir_.path() + "/transcript.jsonl");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) events.push_back(nlohmann::json::parse(line));
        return events;
    }

    // The texts the client sent, in order.
    [[nodiscard]] std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : transcript())
            if (e["event"] == "message") out.push_back(e["text"].get<std::string>());
        return out;
    }

private:
    Tls tls_;
    fakehost::TempDir dir_;
    std::optional<fakehost::RunningProcess> process_;
    int port_ = 0;
    std::string ca_pem_;
};

}  // namespace glisso::testing
