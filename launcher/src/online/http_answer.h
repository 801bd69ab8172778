#pragma once
// How the online code turns a service answer into a result: the failure text for an error
// status, and the JSON value of a body. Neither text ever quotes the body, which may hold a
// secret (a play key, a token). Pure, any thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher::online {

// "HTTP status 404 Not Found for url (https://...)".
[[nodiscard]] std::string status_error_text(long status, std::string_view url);

// One JSON value (a repeated key keeps its last value). The failure is "error decoding
// response body: ..." with the position, never the content.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> decode_json_body(std::string_view body);

}  // namespace launcher::online
