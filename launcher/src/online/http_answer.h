#pragma once
// How the online code turns a service answer into a result: the failure text for an error
// status, and the JSON value of a body. Neither text ever quotes the body, which may hold a
// secret (a play key, a token). Pure, any thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"

namespace launcher::online {

// "HTTP status 404 Not Found for url (https://...)".
[[nodiscard]] std::string status_error_text(long status, std::string_view url);

// One JSON value (a repeated key keeps its last value). The failure is "error decoding
// response body: ..." with the position, never the content. A body longer than the limit or
// nested deeper is refused before anything walks it, and a number beyond a double's range is a
// decoding error too, so no answer can end the launcher or blow up what is made of it.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> decode_json_body(
    std::string_view body, const common::json::Limits& limits = {});

}  // namespace launcher::online
