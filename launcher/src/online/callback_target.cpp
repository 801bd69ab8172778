/*
 * Reduces a request target to its serialised path and its last state and code values the way a
 * browser's URL parser would. Trailing controls and spaces are trimmed and tabs and line breaks
 * removed. The path is then walked segment by segment, resolving literal and percent-encoded dot
 * segments and percent-encoding bytes of the path set. The query, if a '?' ended the path, is cut
 * at '#', split on '&', and each name and value is form-decoded.
 */
#include "launcher/src/online/callback_target.h"

#include <vector>

#include "common/text.h"

namespace launcher::online {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Encoded dots match case-insensitively, so "%2E" and "%2e" both count.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The URL standard's path percent-encode set, applied per byte of the UTF-8 text.
bool in_path_set(unsigned char c) {
    return c <= 0x1f || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}

void percent_encode_byte(unsigned char c, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return common::lossy_utf8(bytes);
}

}  // namespace

CallbackTarget parse_callback_target(std::string_view raw) {
    // Trailing C0 controls and spaces go; tabs and line breaks anywhere are removed. (The
    // leading side is the fixed base address.)
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    CallbackTarget out;
    std::vector<std::string> path;
    std::string buffer;
    // Starts past index 0, the leading '/' the caller guarantees.
    std::size_t i = 1;  // the path start state takes the leading "/"
    for (;; ++i) {
        const bool end = i >= input.size();
        const char c = end ? '\0' : input[i];
        // Each '/', '\', '?', '#' or the end closes a segment; "/x/../callback" pushes "x", pops
        // it at "..", then pushes "callback", giving "/callback".
        if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = !end && (c == '/' || c == '\\');
            // Popping on an empty path is skipped, so "/../../callback" stays "/callback"; a final
            // ".." or "." adds an empty segment, so "/callback/.." gives "/" and "/callback/."
            // gives "/callback/".
            if (is_double_dot(buffer)) {
                if (!path.empty()) path.pop_back();
                if (!slash) path.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) path.emplace_back();
            } else {
                path.push_back(buffer);
            }
            buffer.clear();
            // Leaves i on the '?', '#' or end that stopped the walk.
            if (!slash) break;
        } else if (in_path_set(static_cast<unsigned char>(c))) {
            percent_encode_byte(static_cast<unsigned char>(c), buffer);
        } else {
            buffer += c;
        }
    }
    for (const auto& segment : path) out.pathname += "/" + segment;

    // A query exists only when '?' stopped the path; "/callback#?state=S" has no state or code.
    if (i < input.size() && input[i] == '?') {
        std::string_view rest = std::string_view(input).substr(i + 1);
        rest = rest.substr(0, rest.find('#'));
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view piece = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            // Empty pieces from "&&" or a trailing '&' are skipped.
            if (piece.empty()) continue;
            // Split at the first '=' only, so "state=S=T" gives "S=T"; a piece with no '=' gives
            // an empty value, so "?state" yields state "".
            const auto eq = piece.find('=');
            const std::string name = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            // Names are compared after decoding, so "%73tate" counts as state; a later pair
            // overwrites an earlier one.
            if (name == "state") out.state = std::move(value);
            else if (name == "code") out.code = std::move(value);
        }
    }
    return out;
}

}  // namespace launcher::online
