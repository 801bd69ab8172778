#pragma once
// Shared by the reporter's tests: a reporter against the loopback service, the service's record of
// requests, the reporter's log lines, and the replay upload decoded by real tools (zlib and
// python3-ubjson in Debian's Python).

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game-reporter/osd_test_support.h"
#include "game-reporter/game_reporter.h"
#include "glisso-hq-api/test_service/https_fake.h"
#include "glisso-hq-api/test_service/recorded_logging.h"
#include "testing/event_bound.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace game_reporter::test {

using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;

// The requests the fake has seen to routed paths below `prefix`.
inline nlohmann::json requests_below(const HttpsFake& fake, const std::string& prefix) {
    auto answer = fake.client().request(glisso_hq_api::Method::Get, fake.base() + "/__requests").call();
    nlohmann::json out = nlohmann::json::array();
    if (!answer) return out;
    for (auto& r : nlohmann::json::parse(answer->body))
        if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
}

inline std::string header_of(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<none>";
}

// The reporter's own lines (those of its queue, uploads, status reports and threads), without the
// level's target prefix noise of other parts.
inline std::vector<std::string> reporter_lines(const LogWatch& watch) {
    static const char* const kMessages[] = {
        "Failed to send report",     "Hit max retry limit",          "Successfully sent report",
        "Failed to compress replay", "Failed to upload replay data", "Replay too large",
        "Processing thread",         "Status report thread",         "Successfully executed status",
        "Error executing status",
        "Unable to lock queue",      "Unable to dispatch",           "Failed to send shutdown",      "Queue thread failure",
        "Reporter Queue is dead",    "Failed to receive",
    };
    std::vector<std::string> out;
    for (const auto& line : watch.lines())
        for (const char* m : kMessages)
            if (line.find(std::string("message=") + m) != std::string::npos) {
                out.push_back(line);
                break;
            }
    return out;
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = testing_waits::kEventBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline bool has_line(const LogWatch& watch, const std::string& part) {
    for (const auto& line : watch.lines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The PUT body (hex) decoded by python3's zlib and ubjson: {"keys", "raw" (hex), "metadata",
// "gzip_flags", "gzip_mtime"}.
inline nlohmann::json decode_upload(const std::string& body_hex) {
    static const char* const kDecoder =
        "import json, sys, zlib, ubjson\n"
        "gz = bytes.fromhex(sys.stdin.read())\n"
        "d = zlib.decompressobj(31)\n"
        "file = d.decompress(gz)\n"
        "assert d.eof and not d.unused_data, 'one gzip member and nothing after it'\n"
        "obj = ubjson.loadb(file)\n"
        "print(json.dumps({'keys': list(obj), 'raw': bytes(obj['raw']).hex(), 'raw_type': type(obj['raw']).__name__,\n"
        "                  'metadata': obj['metadata'], 'file_len': len(file), 'gzip_flags': gz[3],\n"
        "                  'gzip_mtime': int.from_bytes(gz[4:8], 'little')}))\n";
    const auto run = fakehost::run_program({fakehost::kPython, "-c", kDecoder}, body_hex);
    if (run.exit_code != 0) return {{"failed", run.stderr_text}};
    return nlohmann::json::parse(run.stdout_text);
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace game_reporter::test
