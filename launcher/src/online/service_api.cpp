/*
 * Sends token-authenticated requests to the online service and turns the answers into command
 * results. A missing token or a 401 becomes an empty answer, which a command reports as null. A
 * 4xx answer gives the service's refusal code under the Refusal rule, or a status text otherwise,
 * and a 5xx answer always gives a status text. A successful body is decoded as JSON. The launcher
 * commands go through `run`, which returns null without any request when the build is not online.
 */
#include "launcher/src/online/service_api.h"

#include "common/strict_json.h"
#include "launcher/edition/edition.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/online/http_answer.h"

namespace launcher::online {
namespace {

enum class ErrorRule { StatusText, Refusal };

ServiceAnswer request(const ServiceTarget& target, std::string_view method, std::string_view path, ErrorRule rule) {
    // Without a token no request is made, and the answer is empty rather than an error.
    if (!target.token) return std::optional<nlohmann::ordered_json>{};
    HttpRequest req;
    req.method = std::string(method);
    req.url = std::string(target.api_base) + std::string(path);
    req.headers.emplace_back("Authorization", "Bearer " + *target.token);
    // The answer body is capped at the default JSON size limit.
    auto answer = target.client.send(req, common::json::kDefaultMaxBytes);
    if (!answer) return std::unexpected(answer.error().text());
    const long status = answer->status;
    // A 401 is treated like having no token: empty, not an error.
    if (status == 401) return std::optional<nlohmann::ordered_json>{};
    // Under Refusal, a 4xx body such as {"error":"full"} yields "full", and a body without a
    // string code yields "generic".
    if (status >= 400 && status <= 499 && rule == ErrorRule::Refusal)
        return std::unexpected(refusal_code(answer->body).value_or("generic"));
    // 4xx answers under StatusText reach this line too, as do all 5xx answers.
    if (status >= 400 && status <= 599) return std::unexpected(status_error_text(status, req.url));
    auto value = decode_json_body(answer->body);
    if (!value) return std::unexpected(value.error());
    return std::optional<nlohmann::ordered_json>(std::move(*value));
}

// Maps the three answer shapes: an error stays an error, empty becomes JSON null, and a value is
// passed on.
CommandResult to_command_result(ServiceAnswer answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return Json(nullptr);
    return std::move(**answer);
}

CommandResult run(AppState& state, std::string_view method, std::string_view path, ErrorRule rule) {
    if (!build_online()) return Json(nullptr);  // the practice edition never has a token
    ServiceTarget target{state.web_client, api_base(), service_token()};
    return to_command_result(request(target, method, path, rule));
}

}  // namespace

ServiceAnswer service_request(const ServiceTarget& target, std::string_view method, std::string_view path) {
    return request(target, method, path, ErrorRule::Refusal);
}

ServiceAnswer fetch_player_stats(const ServiceTarget& target) {
    return request(target, "GET", "/me", ErrorRule::StatusText);
}

// Accepts an object with a string `error` member, or a one-element array whose element is a
// string; any other shape, or invalid JSON, gives no code.
std::optional<std::string> refusal_code(std::string_view body) {
    auto value = common::json::parse_strict(body);  // a second `error` member is an error here
    if (!value) return std::nullopt;
    const common::json::Value* error = nullptr;
    if (value->is_object()) {
        auto it = value->find("error");
        if (it != value->end()) error = &*it;
    } else if (value->is_array() && value->size() == 1) {
        error = &(*value)[0];
    }
    if (!error || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

std::optional<std::string> service_token() { return std::nullopt; }

}  // namespace launcher::online

namespace launcher {

// Uses the StatusText rule, so a 4xx here reports the HTTP status rather than a refusal code.
CommandResult player_stats(AppState& state) {
    return online::run(state, "GET", "/me", online::ErrorRule::StatusText);
}
// The duo commands use the Refusal rule, so the service's own code reaches the caller.
CommandResult duo_state(AppState& state) { return online::run(state, "GET", "/melee/duo", online::ErrorRule::Refusal); }
CommandResult duo_invite(AppState& state) {
    return online::run(state, "POST", "/melee/duo/invite", online::ErrorRule::Refusal);
}
CommandResult duo_leave(AppState& state) { return online::run(state, "DELETE", "/melee/duo", online::ErrorRule::Refusal); }

}  // namespace launcher
