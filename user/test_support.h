#pragma once
// Shared by the user manager's tests: files in a scratch folder, the loopback service's record of
// requests, and the log lines since a mark.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "glisso-hq-api/test_service/https_fake.h"
#include "glisso-hq-api/test_service/recorded_logging.h"
#include "testing/event_bound.h"
#include "testing/fakehost/child_process.h"

namespace user::test {

// A suite whose tests share one loopback service (started by the suite's SetUpTestSuite through
// start_service) and each get a fresh scratch folder.
class ServiceSuite : public ::testing::Test {
protected:
    static void start_service(const nlohmann::json& routes) {
        glisso_hq_api::test::ensure_logging();
        fake_ = std::make_unique<glisso_hq_api::test::HttpsFake>(routes);
    }
    static void TearDownTestSuite() { fake_.reset(); }

    static inline std::unique_ptr<glisso_hq_api::test::HttpsFake> fake_;
    fakehost::TempDir dir_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A user.json body with the given uid (camelCase keys).
inline std::string user_json(const std::string& uid, const std::string& extra = "") {
    nlohmann::json doc = {{"uid", uid},           {"playKey", "pk-secret-0001"}, {"displayName", "File Name"},
                          {"connectCode", "FILE#1"}, {"latestVersion", "3.0.0"}};
    std::string text = doc.dump();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
}

inline std::string user_route(const std::string& encoded_uid) {
    return "/user/" + encoded_uid + "?additionalFields=chatMessages,rank";
}

// The requests the fake has seen to routed paths: {"method", "path", "body"}.
inline nlohmann::json seen_requests(const glisso_hq_api::test::HttpsFake& fake) {
    auto answer = fake.client().request(glisso_hq_api::Method::Get, fake.base() + "/__requests").call();
    if (!answer) return nlohmann::json::array();
    return nlohmann::json::parse(answer->body);
}

inline std::vector<std::string> paths_seen(const glisso_hq_api::test::HttpsFake& fake) {
    std::vector<std::string> out;
    for (const auto& r : seen_requests(fake)) out.push_back(r["path"].get<std::string>());
    return out;
}

// Lines since the watch began that start with `prefix` ("ERROR[GLISSO_EXT_ONLINE]: message=...").
inline std::vector<std::string> lines_starting(const glisso_hq_api::test::LogWatch& watch, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : watch.lines())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Polls `done` every 5 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = testing_waits::kEventBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace user::test
