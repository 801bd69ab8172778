#pragma once
// The service's REST calls behind the statistics and duo panels. Each makes at most one request
// with the launcher's shared client, authenticated by the player's bearer token, and passes the
// service's JSON on unchanged. Blocking; call from a runtime task. Nothing here logs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/src/app/http_client.h"

namespace launcher::online {

// A JSON document, none (JSON null to the page: no token, or 401), or a failure text.
using ServiceAnswer = std::expected<std::optional<nlohmann::ordered_json>, std::string>;

struct ServiceTarget {
    const HttpClient& client;
    std::string_view api_base;         // https, no trailing slash
    std::optional<std::string> token;  // the player's bearer token
};

// Duo calls: a 4xx (other than 401) fails with the service's refusal code, else "generic".
[[nodiscard]] ServiceAnswer service_request(const ServiceTarget& target, std::string_view method, std::string_view path);
// GET /me: every error status other than 401 fails with the status text.
[[nodiscard]] ServiceAnswer fetch_player_stats(const ServiceTarget& target);

// The `error` text of a refusal body: an object whose `error` (at most once) is a text, or an
// array of exactly one text. None for anything else, null included.
[[nodiscard]] std::optional<std::string> refusal_code(std::string_view body);

// The bearer token for the service requests. This build has no source for it, so it is always
// none and the four commands answer null without a request.
[[nodiscard]] std::optional<std::string> service_token();

}  // namespace launcher::online
