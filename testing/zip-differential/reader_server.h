#pragma once
// A reader of ZIP archives as a child program that stays up, asked one JSON line at a time on its
// standard input and answering one JSON line on its standard output: a fresh interpreter or
// virtual machine for every archive would take longer than the other readers together. One object
// per thread; the child runs as the other readers do (reader_environment), its errors to
// /dev/null. Test code only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/src/install/zip_readers.h"

namespace launcher::installer::testing {

class ReaderServer {
public:
    // `argv` starts the child; it is started at the first question, and again after it died or
    // took longer than `limit` over an answer.
    explicit ReaderServer(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::minutes(1))
        : argv_(std::move(argv)), limit_(limit) {}
    ReaderServer(const ReaderServer&) = delete;
    ReaderServer& operator=(const ReaderServer&) = delete;
    ~ReaderServer() { stop(); }

    // The answer to one request, or nothing when the child could not start, died or took too long
    // (it is then stopped, and started afresh for the next request).
    std::optional<nlohmann::json> ask(const nlohmann::json& request) {
        if (pid_ < 0 && !start()) return std::nullopt;
        const std::string line = request.dump() + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            stop();
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        std::string answer;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buffer[65536];
            const ssize_t got = ::read(from_, buffer, sizeof buffer);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
            if (answer.ends_with('\n')) return nlohmann::json::parse(answer, nullptr, false);
        }
        stop();
        return std::nullopt;
    }

private:
    bool start() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), reader_environment().data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            stop();
            return false;
        }
        return true;
    }
    void stop() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    std::vector<std::string> argv_;
    std::chrono::milliseconds limit_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Bytes from their hex digits (a served reader's text that need not be UTF-8, as JSON's must).
inline std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A served reader's unpacking of `archive` into `into` (the request {"op": "extract", "archive",
// "into"}, the answer {"ok", "output"} or {"ok", "output_hex"}).
inline OtherReading served_reading(ReaderServer& server, const fs::path& archive, const fs::path& into) {
    OtherReading r;
    const auto answer = server.ask({{"op", "extract"}, {"archive", archive.string()}, {"into", into.string()}});
    r.clean = answer && answer->value("ok", false);
    r.output = !answer                         ? "no answer in time"
               : answer->contains("output_hex") ? from_hex(answer->value("output_hex", ""))
                                                : answer->value("output", "");
    r.tree = snapshot(into);
    return r;
}

}  // namespace launcher::installer::testing
