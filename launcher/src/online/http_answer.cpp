/*
 * Builds the failure text for an HTTP error status and decodes a response body as ordered JSON.
 * The body is refused by size before parsing and by nesting depth during it. Each parser failure
 * is mapped to a fixed message that carries at most a byte position, never the body's text.
 */
#include "launcher/src/online/http_answer.h"

#include <fmt/format.h>

namespace launcher::online {
namespace {

// Statuses not listed give an empty phrase.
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
    // An empty phrase also drops the separating space: status 418 gives "HTTP status 418 for url
    // (...)".
    return fmt::format("HTTP status {}{}{} for url ({})", status, reason.empty() ? "" : " ", reason, url);
}

std::expected<nlohmann::ordered_json, std::string> decode_json_body(std::string_view body,
                                                                    const common::json::Limits& limits) {
    // Checked before the parser sees any byte, so an oversized body is never scanned.
    if (body.size() > limits.max_bytes)
        return std::unexpected(fmt::format("error decoding response body: {} bytes exceed the limit of {} bytes",
                                           body.size(), limits.max_bytes));
    struct TooDeep {};
    // The parser itself keeps its own stack; the callback stops it before the value it builds
    // gets deeper than the limit.
    const auto bound = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        // The parser reports the depth at which each container opens; throwing at max_depth or
        // beyond stops it before it builds anything deeper.
        if ((event == Event::object_start || event == Event::array_start) &&
            static_cast<std::size_t>(depth) >= limits.max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        // The throw from the callback unwinds out of parse and is caught just below.
        return nlohmann::ordered_json::parse(body, bound);
    } catch (const TooDeep&) {
        return std::unexpected(
            fmt::format("error decoding response body: nested deeper than {} levels", limits.max_depth));
    } catch (const nlohmann::json::parse_error& e) {
        // Only the failing byte offset is reported, so no part of the body appears in the text.
        return std::unexpected(fmt::format("error decoding response body: not valid JSON at byte {}", e.byte));
    } catch (const nlohmann::json::exception&) {  // a number beyond a double's range
        return std::unexpected(std::string("error decoding response body: a number is out of range"));
    }
}

}  // namespace launcher::online
