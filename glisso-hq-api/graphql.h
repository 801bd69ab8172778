#pragma once
// One GraphQL call through the service client.
//
//   auto answer = GraphQLRequest(api, documents::REPORT_ONLINE_MATCH_STATUS)
//                     .variables(std::move(vars))
//                     .response_field("/data/reportOnlineMatchStatus")
//                     .send<bool>(decode_bool);
//
// `send` POSTs {"query": ..., "variables": ...} (objects inside the variables written with their
// keys in ascending byte order) to the service's GraphQL address with the request's time-out,
// never retries, and reports each failure as one `GraphQLError` variant. It logs (target
// `GLISSO_EXT_ONLINE`, level ERROR) "Failed to deserialize GraphQL response" for a body that is
// not JSON and, after every failure to read the answer, "GraphQL response body: " with the body:
// at most kLoggedBodyBytes of it, and every text the variables hold under a key `playKey` masked.
//
// Blocking: `send` runs on the calling thread for up to the time-out (5 s).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "glisso-hq-api/api_client.h"

namespace glisso_hq_api {

inline constexpr std::size_t kLoggedBodyBytes = 4096;

struct GraphQLError {
    struct MissingResponseField {
        std::string pointer;
    };
    struct MissingResponseData {};
    struct Request {
        HttpError error;
    };
    struct IO {
        std::string message;
    };
    struct InvalidResponseType {
        common::json::ParseError error;
    };
    struct InvalidResponseJSON {
        common::json::ParseError error;
    };
    struct Server {
        std::string text;  // the "errors" array written as JSON
    };
    std::variant<MissingResponseField, MissingResponseData, Request, IO, InvalidResponseType, InvalidResponseJSON, Server>
        cause;
};

// The variant's name with its content in parentheses ("MissingResponseData" alone).
[[nodiscard]] std::string debug_string(const GraphQLError& error);

// "ParseError { message: \"...\", line: L, column: C }".
[[nodiscard]] std::string debug_string_of(const common::json::ParseError& error);

class GraphQLRequest {
public:
    using Decode = std::function<common::json::JsonResult<void>(const common::json::Value&)>;

    // Endpoint: the agent's API base followed by "/graphql"; time-out: the agent's (5 s).
    GraphQLRequest(ApiClient agent, std::string query);

    // Sets "variables"; a second call replaces the first value.
    [[nodiscard]] GraphQLRequest variables(nlohmann::json variables) &&;
    // A JSON Pointer (RFC 6901) to the part of the answer to return, e.g. "/data/reportOnlineGame".
    [[nodiscard]] GraphQLRequest response_field(std::string pointer) &&;
    // In place of the agent's time-out (a caller with a shorter budget of its own).
    [[nodiscard]] GraphQLRequest timeout(std::chrono::milliseconds limit) &&;

    [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
    // The body as it is sent.
    [[nodiscard]] std::string body_text() const;

    // Sends and hands the selected answer value to `decode`, whose failure is InvalidResponseJSON.
    [[nodiscard]] std::expected<void, GraphQLError> send_with(const Decode& decode) &&;

    template <class T, class F>
    [[nodiscard]] std::expected<T, GraphQLError> send(F decode) && {
        std::optional<T> out;
        auto sent = std::move(*this).send_with([&](const common::json::Value& v) -> common::json::JsonResult<void> {
            auto decoded = decode(v);
            if (!decoded) return std::unexpected(std::move(decoded).error());
            out.emplace(std::move(*decoded));
            return {};
        });
        if (!sent) return std::unexpected(std::move(sent).error());
        return std::move(*out);
    }

private:
    std::string endpoint_;
    ApiClient agent_;
    std::string query_;
    std::optional<nlohmann::json> variables_;
    std::optional<std::string> response_field_;
    std::chrono::milliseconds timeout_;
};

// A JSON boolean.
[[nodiscard]] common::json::JsonResult<bool> decode_bool(const common::json::Value& value);

// The value at an RFC 6901 pointer, or null when there is none.
[[nodiscard]] const common::json::Value* select_pointer(const common::json::Value& root, std::string_view pointer);

// The body as it may appear in a log line: the secrets masked, then cut to kLoggedBodyBytes (at a
// character boundary) with a note of the full length.
[[nodiscard]] std::string loggable_body(std::string_view body, const std::vector<std::string>& secrets);
// A text cut the same way for a log line (kLoggedBodyBytes, a character boundary, the full length noted).
[[nodiscard]] std::string capped_for_log(std::string text);

}  // namespace glisso_hq_api
