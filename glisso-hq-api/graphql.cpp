/*
 * Builds a GraphQL POST body from a query and optional variables, sends it through the client and
 * turns the answer into either the caller's decoded value or one GraphQLError variant. send_with
 * works in a fixed order: transport, reading the text, a strict JSON parse, a non-empty "errors"
 * array, selection by JSON Pointer or "data", then the caller's decode. Failures after the text is
 * read, except server errors, log the body through loggable_body, with the playKey texts from the
 * variables masked and the result cut by capped_for_log. select_pointer, unescape_token and
 * array_index do the pointer lookup, and the debug_string helpers give the forms that log lines
 * and tests compare.
 */
#include "glisso-hq-api/graphql.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text.h"
#include "dolphin/log.h"

namespace glisso_hq_api {
namespace {

using common::json::ParseError;
using common::json::Value;

// Log fields carrying a JSON reader failure in its debug form.
struct JsonFailure {
    // Holds a reference, so it is only used inside the log call while the parse result is alive.
    const ParseError& error;
};
std::string debug_string(const JsonFailure& f) { return debug_string_of(f.error); }

struct PrettyPrintFailure {
    std::string what;
};
std::string debug_string(const PrettyPrintFailure& f) { return fmt::format("Error({})", common::debug_quote(f.what)); }

// Texts the variables hold under `playKey`, at any depth.
void collect_secrets(const nlohmann::json& value, std::vector<std::string>& out) {
    // Recurses through objects and arrays; scalars outside a playKey member add nothing.
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Empty texts are skipped, because masking an empty string would match at every
            // position.
            if (key == "playKey" && member.is_string()) {
                const auto& text = member.get_ref<const std::string&>();
                if (!text.empty()) {
                    out.push_back(text);
                    // The form the text takes inside a JSON answer, when it needs escapes there.
                    std::string escaped = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    // Drops the quotes that dump puts around a JSON string. For example, a"b dumps
                    // as "a\"b", which gives a\"b; that differs from the raw text, so both forms
                    // are masked.
                    escaped = escaped.substr(1, escaped.size() - 2);
                    if (escaped != text) out.push_back(std::move(escaped));
                }
            }
            // Also descends into a playKey member itself, so a playKey nested inside another
            // playKey object is still found.
            collect_secrets(member, out);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_secrets(item, out);
    }
}

// Unescapes one reference token ("~1" is "/", "~0" is "~"); nothing for a malformed escape.
std::optional<std::string> unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
            out += token[i];
            continue;
        }
        // A trailing "~" with nothing after it is malformed.
        if (i + 1 >= token.size()) return std::nullopt;
        // Unescaping is a single left-to-right pass, so "~01" becomes "~1" and not "/".
        const char next = token[++i];
        if (next == '0') {
            out += '~';
        } else if (next == '1') {
            out += '/';
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
    // JSON Pointer array indexes must have no leading zeros: "0" is accepted, but "01" and "" are
    // not.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
    // Rejects partly numeric tokens such as "1a", a sign, and values too large for size_t, which
    // from_chars reports as out of range.
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return index;
}

}  // namespace

// Braces are doubled so fmt prints them literally.
std::string debug_string_of(const ParseError& error) {
    return fmt::format("ParseError {{ message: {}, line: {}, column: {} }}", common::debug_quote(error.message),
                       error.line, error.column);
}

std::string debug_string(const GraphQLError& error) {
    struct Visitor {
        std::string operator()(const GraphQLError::MissingResponseField& e) const {
            return fmt::format("MissingResponseField({})", common::debug_quote(e.pointer));
        }
        std::string operator()(const GraphQLError::MissingResponseData&) const { return "MissingResponseData"; }
        std::string operator()(const GraphQLError::Request& e) const {
            // Qualified so that name lookup reaches the HttpError overload in the enclosing
            // namespace and not only this class's own overloads.
            return fmt::format("Request({})", glisso_hq_api::debug_string(e.error));
        }
        std::string operator()(const GraphQLError::IO& e) const {
            return fmt::format("IO({})", common::debug_quote(e.message));
        }
        std::string operator()(const GraphQLError::InvalidResponseType& e) const {
            return fmt::format("InvalidResponseType({})", debug_string_of(e.error));
        }
        std::string operator()(const GraphQLError::InvalidResponseJSON& e) const {
            return fmt::format("InvalidResponseJSON({})", debug_string_of(e.error));
        }
        std::string operator()(const GraphQLError::Server& e) const {
            // The service's own text may be megabytes long; a log line holds its start.
            return fmt::format("Server({})", common::debug_quote(capped_for_log(e.text)));
        }
    };
    return std::visit(Visitor{}, error.cause);
}

// endpoint_ is declared before agent_, so it is built from the parameter before that parameter is
// moved away. timeout_ is declared after agent_ and so reads the moved-into member.
GraphQLRequest::GraphQLRequest(ApiClient agent, std::string query)
    : endpoint_(agent.api_base() + "/graphql"),
      agent_(std::move(agent)),
      query_(std::move(query)),
      timeout_(agent_.timeout()) {}

// Rvalue-qualified so calls chain on a temporary; each call moves the request on and replaces any
// earlier value.
GraphQLRequest GraphQLRequest::variables(nlohmann::json variables) && {
    variables_ = std::move(variables);
    return std::move(*this);
}

GraphQLRequest GraphQLRequest::response_field(std::string pointer) && {
    response_field_ = std::move(pointer);
    return std::move(*this);
}

GraphQLRequest GraphQLRequest::timeout(std::chrono::milliseconds limit) && {
    timeout_ = limit;
    return std::move(*this);
}

std::string GraphQLRequest::body_text() const {
    // nlohmann::json keeps object keys in ascending byte order, which is the order the service
    // gets the members of the variables in.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    std::string body = "{\"query\":";
    // The query goes in as a JSON string, so newlines and quotes are escaped. With the replace
    // handler, invalid UTF-8 is substituted instead of throwing.
    body += nlohmann::json(query_).dump(-1, ' ', false, replace);
    // Without variables the member is left out entirely, which gives {"query":...} alone.
    if (variables_) {
        body += ",\"variables\":";
        body += variables_->dump(-1, ' ', false, replace);
    }
    body += '}';
    return body;
}

std::expected<void, GraphQLError> GraphQLRequest::send_with(const Decode& decode) && {
    const std::string body = body_text();
    auto answer = agent_.request(Method::Post, endpoint_)
                      .header("Content-Type", "application/json")
                      .timeout(timeout_)
                      .send_bytes({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    // Transport and status failures return before the body exists, so nothing of the body is
    // logged for them.
    if (!answer) return std::unexpected(GraphQLError{GraphQLError::Request{std::move(answer).error()}});

    auto text = answer->text();
    // A body that cannot be read as text becomes IO with the reader's message, again with no body
    // log.
    if (!text) return std::unexpected(GraphQLError{GraphQLError::IO{text.error().text()}});

    std::vector<std::string> secrets;
    // Secrets are gathered only for the failure log and only from the variables; a response with
    // no variables masks nothing.
    if (variables_) collect_secrets(*variables_, secrets);
    // Captures text and secrets by reference; it is only called while both are still in scope.
    const auto fail_with_body = [&](GraphQLError error) -> std::expected<void, GraphQLError> {
        logging::error(logging::GLISSO_EXT_ONLINE,
                       logging::message("GraphQL response body: {}", loggable_body(*text, secrets)));
        return std::unexpected(std::move(error));
    };

    // A strict parse, so a body with a repeated key fails here as InvalidResponseType and is
    // logged twice: once with the reader error, once with the body.
    auto parsed = common::json::parse_strict(*text);
    if (!parsed) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to deserialize GraphQL response",
                       logging::field("error", JsonFailure{parsed.error()}));
        return fail_with_body(GraphQLError{GraphQLError::InvalidResponseType{parsed.error()}});
    }
    const Value& document = *parsed;

    // Server errors take priority over any data beside them. An "errors" member that is empty or
    // not an array is ignored, and the answer is read normally.
    if (document.is_object()) {
        if (const auto errors = document.find("errors");
            errors != document.end() && errors->is_array() && !errors->empty()) {
            std::string pretty;
            // If two-space pretty printing throws, a compact dump with invalid UTF-8 replaced is
            // used, so a Server error always carries some text.
            try {
                pretty = errors->dump(2);
            } catch (const nlohmann::json::exception& e) {
                logging::error(logging::GLISSO_EXT_ONLINE, "Failed to pretty-format error string",
                               logging::field("error", PrettyPrintFailure{e.what()}));
                pretty = errors->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            // No body line is logged here, because the errors text itself is the error's content.
            return std::unexpected(GraphQLError{GraphQLError::Server{std::move(pretty)}});
        }
    }

    const Value* selected = nullptr;
    if (response_field_) {
        // An explicit pointer ignores "data"; {"data": null} with pointer "/data/x" fails here as
        // MissingResponseField.
        selected = select_pointer(document, *response_field_);
        if (!selected) return fail_with_body(GraphQLError{GraphQLError::MissingResponseField{*response_field_}});
    } else {
        // With no pointer, the whole "data" member is handed to decode, even when it is null.
        if (document.is_object()) {
            if (const auto data = document.find("data"); data != document.end()) selected = &*data;
        }
        if (!selected) return fail_with_body(GraphQLError{GraphQLError::MissingResponseData{}});
    }

    // A decode failure keeps the decoder's ParseError and logs the body.
    if (auto decoded = decode(*selected); !decoded)
        return fail_with_body(GraphQLError{GraphQLError::InvalidResponseJSON{std::move(decoded).error()}});
    return {};
}

common::json::JsonResult<bool> decode_bool(const Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Line and column are 0 because the error does not come from the text reader.
    return std::unexpected(ParseError{fmt::format("invalid type: {}, expected a boolean", value.type_name()), 0, 0});
}

const Value* select_pointer(const Value& root, std::string_view pointer) {
    // The empty pointer means the whole document, and any other pointer must start with "/".
    if (pointer.empty()) return &root;
    if (pointer.front() != '/') return nullptr;
    const Value* at = &root;
    std::string_view rest = pointer.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        // substr with npos takes the rest of the pointer as the last token. For example,
        // "/data/a~1b/1" on {"data":{"a/b":[false,true]}} goes through "data", then "a/b", then
        // index 1, giving true.
        const auto token = unescape_token(rest.substr(0, slash));
        if (!token) return nullptr;
        if (at->is_object()) {
            const auto it = at->find(*token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            const auto index = array_index(*token);
            if (!index || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        rest.remove_prefix(slash + 1);
    }
}

std::string loggable_body(std::string_view body, const std::vector<std::string>& secrets) {
    std::string masked(body);
    for (const auto& secret : secrets) {
        // Searching again from at + 10 skips the "[redacted]" just written, which is 10 bytes
        // long, so the replacement is never rescanned. Masking happens before the cut, so a secret
        // that spans the cut point is still hidden.
        for (auto at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 10))
            masked.replace(at, secret.size(), "[redacted]");
    }
    return capped_for_log(std::move(masked));
}

std::string capped_for_log(std::string text) {
    // Texts of exactly kLoggedBodyBytes are returned unchanged.
    if (text.size() <= kLoggedBodyBytes) return text;
    std::size_t cut = kLoggedBodyBytes;
    // Back up to the start of a character so the cut text stays UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t total = text.size();
    text.resize(cut);
    // total is taken before the resize, so the note gives the original length.
    text += fmt::format(" [truncated, {} bytes in all]", total);
    return text;
}

}  // namespace glisso_hq_api
