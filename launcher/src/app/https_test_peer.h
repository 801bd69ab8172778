#pragma once
// Test support: the Python HTTPS peer of the HTTP client's tests (http_client_test_server.py) as a
// child process, with its own certificate authority, on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "launcher/src/app/http_client.h"

extern char** environ;

namespace launcher::http_test {

inline HttpRequest request(std::string address, std::string method = "GET", Headers headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(address);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A run of the Python peer: its folder (certificates: ca.pem trusted, other-ca.pem not), process
// and port. `close_every` N > 0 drops every Nth connection after its first answer.
struct Peer {
    std::filesystem::path folder;
    pid_t pid = -1;
    int port = 0;

    // `subject_only`: the server's certificate names localhost in its common name alone.
    static void start(Peer& peer, const std::string& name, int close_every, bool subject_only = false) {
        peer.folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(peer.folder);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string script = GLISSO_SOURCE_DIR + "/launcher/src/app/http_client_test_server.py";
        const std::string dir = peer.folder.string();
        const std::string every = std::to_string(close_every);
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(dir.c_str()), const_cast<char*>(every.c_str()),
                        subject_only ? const_cast<char*>("subject-only") : nullptr, nullptr};
        ASSERT_EQ(posix_spawn(&peer.pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* from_peer = ::fdopen(out[0], "r");
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, from_peer), nullptr) << "the peer did not start";
        std::fclose(from_peer);
        ASSERT_EQ(std::sscanf(line, "port %d", &peer.port), 1) << line;
    }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    [[nodiscard]] std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
};

}  // namespace launcher::http_test
