#include "launcher/src/online/http_answer.h"

#include <fmt/format.h>

namespace launcher::online {
namespace {

std::string_view reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace

std::string status_error_text(long status, std::string_view url) {
    const auto reason = reason_phrase(status);
    return fmt::format("HTTP status {}{}{} for url ({})", status, reason.empty() ? "" : " ", reason, url);
}

std::expected<nlohmann::ordered_json, std::string> decode_json_body(std::string_view body) {
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(fmt::format("error decoding response body: not valid JSON at byte {}", e.byte));
    }
}

}  // namespace launcher::online
