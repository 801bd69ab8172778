#pragma once
// Test-only: an AppState over a scratch data folder, its HTTP client trusting a test authority,
// with the launcher's log written to the folder's "logs" so that tests can read the lines.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/app/app_state.h"
#include "launcher/src/install/install_test_support.h"
#include "launcher/src/app/log.h"
#include "testing/event_bound.h"

namespace launcher::installer::testing {

inline std::unique_ptr<AppState> make_state(const fs::path& app_dir, std::optional<fs::path> bundle,
                                            std::optional<std::string> ca_pem = std::nullopt,
                                            Settings settings = {}) {
    HttpClient::Options options;
    options.user_agent = "tandro-hq-launcher/0.1.0";
    // Not the launcher's 10 s (setup's test checks that): a handshake on a machine starved of CPU
    // can take longer, and no install test is about it.
    options.connect_timeout = testing_waits::kEventBound;
    options.extra_ca_pem = std::move(ca_pem);
    auto client = HttpClient::create(std::move(options));
    if (!client) throw std::runtime_error(client.error().text());
    fs::create_directories(app_dir);
    return std::make_unique<AppState>(app_dir, std::move(bundle), std::move(*client), std::move(settings));
}

// Sends the launcher's log to <app_dir>/logs for the life of the object.
class CapturedLog {
public:
    explicit CapturedLog(const fs::path& app_dir) : file_(app_dir / "logs" / "launcher.log") {
        EXPECT_TRUE(install_log(app_dir / "logs"));
    }
    ~CapturedLog() { reset_log_for_testing(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The lines without their time stamps: "INFO install: ...".
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = read_file(file_);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            // "YYYY-MM-DD HH:MM:SSZ LEVEL message"
            out.push_back(line.size() > 21 ? line.substr(21) : line);
        }
        return out;
    }

private:
    fs::path file_;
};

}  // namespace launcher::installer::testing
