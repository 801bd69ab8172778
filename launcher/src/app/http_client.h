#pragma once
// The launcher's one HTTP client (libcurl with a shared connection pool). Copies share the pool;
// every method is safe to call from several threads at once. Only https addresses are accepted
// and no redirect leads to another scheme. Tests hand in their own certificate authority through
// Options::extra_ca_pem; verification is never switched off.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace launcher {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    Headers headers;  // names as the server sent them
    std::string body;
    // The first header of that name, compared without regard to letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Streaming: `on_head` sees the status and headers before any body byte and may stop the
// transfer by returning false; `on_data` receives each piece and may stop it the same way.
struct StreamHandler {
    std::function<bool(long status, const Headers& headers)> on_head;
    std::function<bool(std::span<const char> piece)> on_data;
};

class HttpClient {
public:
    struct Options {
        std::string user_agent;
        std::chrono::milliseconds connect_timeout{10'000};
        std::optional<std::chrono::milliseconds> total_timeout;  // none: no overall limit
        std::optional<std::string> extra_ca_pem;                 // test seam: trusted in addition
    };

    [[nodiscard]] static common::Result<HttpClient> create(Options options);

    [[nodiscard]] common::Result<HttpResponse> send(const HttpRequest& request) const;
    // Returns the status; the body goes to the handler.
    [[nodiscard]] common::Result<long> stream(const HttpRequest& request, const StreamHandler& handler) const;

    [[nodiscard]] const Options& options() const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace launcher
