#pragma once
// Test-only: the loopback HTTPS server of download_server.py, started for one test and ended
// with it. The test writes the plan of answers before its requests and reads what arrived.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer::testing {

class DownloadServer {
public:
    DownloadServer() {
        set_plan(nlohmann::json::object());
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The server ends when this pipe closes: with us, however we end.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const std::string script = GLISSO_SOURCE_DIR + "/launcher/src/install/download_server.py";
        const std::string folder = dir_.path().string();
        const char* argv[] = {"/usr/bin/python3", script.c_str(), folder.c_str(), nullptr};
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        keep_alive_ = in[1];
        std::string line;
        char c;
        while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        auto ready = nlohmann::json::parse(line, nullptr, false);
        if (rc != 0 || !ready.is_object()) throw std::runtime_error("the download server did not start: " + line);
        port_ = ready["port"].get<std::uint16_t>();
        ca_pem_ = read_file(dir_ / "ca.pem");
    }
    ~DownloadServer() {
        if (keep_alive_ >= 0) ::close(keep_alive_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    [[nodiscard]] std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

    // {"<path>": {...}} as download_server.py describes.
    void set_plan(const nlohmann::json& plan) { write_file(dir_ / "plan.json", plan.dump()); }

    // The requests that arrived, in order: {"method", "path", "headers"}.
    [[nodiscard]] nlohmann::json requests() const {
        nlohmann::json out = nlohmann::json::array();
        std::string text = read_file(dir_ / "requests.jsonl");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }

    // One server for all the tests of a binary (started at first use).
    static DownloadServer& shared() {
        static DownloadServer server;  // ends with the test binary (its folder removed at exit)
        return server;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int keep_alive_ = -1;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
};

}  // namespace launcher::installer::testing
