#pragma once
// The library's one HTTP agent for the online service.
//
// `ApiClient` is a cheap, copyable handle: copies share one configuration and one pool of idle
// connections, and the agent goes away with the last copy. Its fixed configuration:
//   User-Agent   "GlissoDolphin (b: tessaline) (v: <version>) (o: linux)"
//   time-out     5 s for the whole of each request, from name resolution to the end of the answer
//   idle pool    at most 5 connections stay open between requests (HTTP/1.1, TLS sessions reused
//                by the handle that holds them)
//   resolution   IPv4 only (glisso-hq-api/resolver.h), inside the request's time-out
//                (glisso-hq-api/lookup.h)
//   failures     an answer of status 400 or above ends the request after its head; its body is
//                not read
//   certificates verified against the built-in roots only (common/ca_bundle.h); the system's
//                store is never consulted
//   proxies      none; redirects followed (at most 5, http and https only)
//
// Threads: copies may be used from several threads at once. The pool is a stack of idle libcurl
// handles, each keeping its own connection and TLS sessions, taken and given back under the agent's
// lock; nothing of libcurl or OpenSSL is shared between handles. No lock is held while a request
// runs. Requests block the calling thread until the answer is in or the time-out has passed.
//
// The version text is the emulator's and goes into a header: control characters are refused (left
// out, with a WARN event) so that nobody can add header lines through it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "glisso-hq-api/resolver.h"

namespace glisso_hq_api {

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr long kMaxIdleConnections = 5;
// Answers longer than this are not read whole (the caller gets an I/O failure).
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

enum class Method { Get, Post, Put };

// An answer with a status below 400.
struct Response {
    long status = 0;
    std::string url;  // the address that answered (after redirects)
    std::string body;
    bool body_too_large = false;  // the answer was longer than kMaxBodyBytes; `body` is partial

    // The whole body as UTF-8 text, or an I/O failure (not UTF-8, too large).
    [[nodiscard]] common::Result<std::string> text() const;
};

enum class TransportKind { InvalidUrl, Dns, ConnectionFailed, Tls, Timeout, TooManyRedirects, Io, BadResponse };

// A failed request: an answer with status 400 or above, or a transport failure.
struct HttpError {
    struct Status {
        long code;
        Response response;  // status and address only: the body of such an answer is not read
    };
    struct Transport {
        TransportKind kind;
        std::string message;
    };
    std::variant<Status, Transport> cause;

    [[nodiscard]] const Status* status() const { return std::get_if<Status>(&cause); }
    [[nodiscard]] const Transport* transport() const { return std::get_if<Transport>(&cause); }
};

// "Status { code: 500, url: \"...\" }" or "Transport { kind: Dns, message: \"...\" }". Never holds
// the request's headers or body.
[[nodiscard]] std::string debug_string(const HttpError& error);
[[nodiscard]] std::string_view kind_name(TransportKind kind);

// What an agent is built from. `build_api_client` fills in the production values; tests hand in a
// loopback service, a test CA, a resolver and short time-outs.
struct ApiClientOptions {
    std::string version;               // the emulator's version text
    std::string api_base;              // "https://host[:port]", no trailing slash
    std::chrono::milliseconds timeout = kRequestTimeout;
    std::string roots_pem;             // empty: the built-in roots
    SystemResolver resolver;           // empty: the operating system's
};

class ApiClient;
class Agent;  // the shared configuration and pool; defined with the client

class RequestBuilder {
public:
    RequestBuilder& header(std::string_view name, std::string_view value) &;
    RequestBuilder&& header(std::string_view name, std::string_view value) && {
        return std::move(header(name, value));
    }
    // In place of the agent's time-out for this request.
    RequestBuilder& timeout(std::chrono::milliseconds limit) &;
    RequestBuilder&& timeout(std::chrono::milliseconds limit) && { return std::move(timeout(limit)); }
    // Only an https address is fetched, and redirects may lead to https addresses only (for
    // addresses that come from the service's answers, never from the build).
    RequestBuilder& https_only() &;
    RequestBuilder&& https_only() && { return std::move(https_only()); }

    [[nodiscard]] std::expected<Response, HttpError> call() &&;
    // The value written compactly, with Content-Type application/json.
    [[nodiscard]] std::expected<Response, HttpError> send_json(const nlohmann::json& body) &&;
    [[nodiscard]] std::expected<Response, HttpError> send_bytes(std::span<const std::uint8_t> body) &&;

private:
    friend class ApiClient;
    RequestBuilder(std::shared_ptr<const Agent> agent, Method method, std::string url);
    std::expected<Response, HttpError> perform(std::optional<std::string_view> body) &&;

    std::shared_ptr<const Agent> agent_;
    Method method_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::chrono::milliseconds timeout_;
    bool https_only_ = false;
};

class ApiClient {
public:
    // The internal seam: builds an agent from explicit options. Cannot fail.
    [[nodiscard]] static ApiClient from_options(ApiClientOptions options);

    [[nodiscard]] RequestBuilder request(Method method, std::string url) const;

    [[nodiscard]] const std::string& user_agent() const;
    [[nodiscard]] const std::string& api_base() const;
    [[nodiscard]] std::chrono::milliseconds timeout() const;

private:
    explicit ApiClient(std::shared_ptr<const Agent> agent) : agent_(std::move(agent)) {}
    std::shared_ptr<const Agent> agent_;
};

// The agent of a device: production address, built-in roots, 5 s, the system's resolver.
[[nodiscard]] ApiClient build_api_client(std::string_view version);

// "GlissoDolphin (b: tessaline) (v: <version>) (o: linux)", control characters of the version left
// out.
[[nodiscard]] std::string user_agent_for(std::string_view version);

}  // namespace glisso_hq_api
