#pragma once
// The launcher's one HTTP client (libcurl). Copies share one pool of idle connections; every
// method is safe to call from several threads at once. Only https addresses are accepted and no
// redirect leads to another scheme. Tests hand in their own certificate authority through
// Options::extra_ca_pem; verification is never switched off.
//
// Limits: the connect time-out bounds name resolution, the TCP connection and the TLS handshake
// together; an answer that brings less than one byte a second for the stall time-out fails with
// the transport error; there is no overall limit unless Options::total_timeout sets one (a long
// download is not cut off).
//
// Threads: the pool is a stack of at most kMaxIdleHandles idle libcurl handles, each keeping its
// own connection, taken and given back under the client's lock; a request holds no lock while it
// runs. Each handle keeps its own connection and TLS sessions; only libcurl's DNS cache is shared
// between handles. Names are resolved on libcurl's own resolver threads, so the calling thread
// waits for a lookup only until its connect time-out; a lookup that outlives it finishes on its
// own thread.

#include <chrono>
#include <cstddef>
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

// The floor of a download's speed: fewer than `bytes_per_second` on average over a whole window
// fails it. A body that trickles (a byte a second) never trips the client's stall time-out, and a
// download that never ends holds everything that waits for it.
struct MinimumRate {
    std::uint64_t bytes_per_second = 1024;
    std::chrono::milliseconds window{60'000};
};
inline constexpr MinimumRate kDownloadMinimumRate{};

// Fed from a stream's on_data as pieces arrive. Silence between pieces is the client's stall
// time-out's part; this sees the average over back-to-back windows.
class RateFloor {
public:
    using Clock = std::chrono::steady_clock;
    RateFloor(MinimumRate rate, Clock::time_point start) : rate_(rate), window_start_(start) {}
    // Counts `bytes` arrived at `now`; false once a whole window has brought too few.
    [[nodiscard]] bool add(std::size_t bytes, Clock::time_point now);
    // "download too slow: under 1024 bytes/s for 60 s"
    [[nodiscard]] std::string failure_text() const;

private:
    MinimumRate rate_;
    Clock::time_point window_start_;
    std::uint64_t in_window_ = 0;
};

class HttpClient {
public:
    static constexpr std::size_t kMaxIdleHandles = 5;

    struct Options {
        std::string user_agent;
        std::chrono::milliseconds connect_timeout{10'000};
        std::optional<std::chrono::milliseconds> total_timeout;  // none: no overall limit
        std::chrono::seconds stall_timeout{30};                  // test seam: the real value is 30 s
        std::optional<std::string> extra_ca_pem;                 // test seam: trusted in addition
    };

    [[nodiscard]] static common::Result<HttpClient> create(Options options);

    // The whole answer, its body read no further than `max_body` bytes: a longer body stops the
    // transfer there and fails with "error decoding response body: ..." naming the limit (a
    // declared Content-Length over it before the first byte is taken).
    [[nodiscard]] common::Result<HttpResponse> send(const HttpRequest& request, std::size_t max_body) const;
    // Returns the status; the body goes to the handler.
    [[nodiscard]] common::Result<long> stream(const HttpRequest& request, const StreamHandler& handler) const;

    [[nodiscard]] const Options& options() const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace launcher
