/*
 * Asks the service for its latest emulator build and compares builds by their entity tags.
 * latest_build_version fetches the version record through the HTTP client and reads it with
 * parse_version. normalize_etag strips white space, a weak marker and quotes so that two tags can
 * be compared. The trimming uses a small UTF-8 decoder kept to this file.
 */
#include "launcher/src/install/version.h"

#include <array>

#include <fmt/format.h>

#include "launcher/src/install/text_record.h"
#include "common/strict_json.h"

namespace launcher::installer {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p` (len 1 to 4, already delimited).
char32_t decode(const unsigned char* p, std::size_t len) {
    if (len == 1) return p[0];
    // The lead byte's payload mask is 0x1F for len 2, 0x0F for 3 and 0x07 for 4. For example,
    // bytes E3 80 80 give 3, then 0xC0, then 0x3000.
    char32_t c = p[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

std::size_t lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    // Continuation bytes and invalid lead bytes give 0, which stops the trimming.
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    auto bytes = [&](std::size_t i) { return reinterpret_cast<const unsigned char*>(s.data()) + i; };
    while (!s.empty()) {
        std::size_t len = lead_length(*bytes(0));
        if (len == 0 || len > s.size() || !is_white_space(decode(bytes(0), len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Walks back over at most three continuation bytes to the last character's lead byte. If
        // that lead's length does not reach exactly the end, the tail is malformed and the
        // trimming stops.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (*bytes(start) & 0xC0) == 0x80) --start;
        std::size_t len = lead_length(*bytes(start));
        if (len != s.size() - start || !is_white_space(decode(bytes(start), len))) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

common::Result<Version> parse_version(std::string_view bytes) {
    static constexpr std::array<std::string_view, 1> kFields{"etag"};
    auto fields = TRY(read_text_record(bytes, "struct Version", kFields));
    return Version{std::move(fields[0])};
}

std::string_view platform_key(const Settings& settings) {
    return settings.channel && *settings.channel == "beta" ? "windows-beta" : "windows";
}

std::string_view normalize_etag(std::string_view etag) {
    std::string_view s = trim_white_space(etag);
    // The prefix is removed at most once, but quotes are stripped from each end in any count. So
    // "W/\"a\"b\"" gives a"b, while a lowercase w/ is kept.
    if (s.size() > 1 && s.starts_with("W/")) s.remove_prefix(2);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

std::string http_status_error(long status, std::string_view url) {
    // Statuses from 500 up are called server errors and the rest client errors. For example, 503
    // gives "HTTP status server error (503) for url (...)".
    return fmt::format("HTTP status {} error ({}) for url ({})", status >= 500 ? "server" : "client", status, url);
}

std::string http_decode_error(std::string_view reason) { return fmt::format("error decoding response body: {}", reason); }

std::expected<std::optional<Version>, common::Error> latest_build_version(const HttpClient& client,
                                                                          std::string_view api_base,
                                                                          std::string_view key) {
    HttpRequest request;
    request.url = fmt::format("{}/downloads/{}/version", api_base, key);
    // A version record is a line; the JSON bound of the other answers is far above it.
    auto response = client.send(request, common::json::kDefaultMaxBytes);
    if (!response) return std::unexpected(std::move(response.error()));
    // A 404 is an answer of no version rather than a failure. Statuses outside 400–599 fall
    // through to parsing the body.
    if (response->status == 404) return std::optional<Version>{};
    if (response->status >= 400 && response->status <= 599)
        return std::unexpected(common::Error(http_status_error(response->status, request.url)));
    auto version = parse_version(response->body);
    if (!version) return std::unexpected(common::Error(http_decode_error(version.error().text())));
    return std::optional<Version>{std::move(*version)};
}

}  // namespace launcher::installer
