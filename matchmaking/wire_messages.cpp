/*
 * Writes outgoing queue messages as compact JSON by hand and reads incoming frames as typed
 * records. The writers append to one string, and append_key inserts commas through a `first` flag
 * that each object owns. Keys therefore appear exactly in call order, and optional fields are left
 * out when unset. Every reader goes through read_frame: parse_record parses the frame, and
 * read_record matches the root against a static FieldSpec table in object or array form. A
 * per-record lambda then turns the found Value pointers into the struct. Field-level failures
 * carry the line and column of the value's last byte.
 */
#include "matchmaking/wire_messages.h"

#include <array>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "common/strict_json.h"

namespace matchmaking {
namespace {

using common::json::Value;

// ---- writing ----

void append_key(std::string& out, std::string_view key, bool& first) {
    // The first key of an object writes no comma and every later key does, so each object needs
    // its own flag starting at true.
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
}

void append_double(std::string& out, double value) {
    // JSON has no literal for NaN or infinity, so they go out as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // fmt's default form is the shortest text that reads back to the same double.
    fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_user(std::string& out, const MmUser& user) {
    bool first = true;
    out += '{';
    append_key(out, "uid", first);
    append_json_string(out, user.uid);
    append_key(out, "playKey", first);
    append_json_string(out, user.play_key);
    append_key(out, "connectCode", first);
    append_json_string(out, user.connect_code);
    append_key(out, "displayName", first);
    append_json_string(out, user.display_name);
    out += '}';
}

void append_search(std::string& out, const SearchSettings& search) {
    bool first = true;
    out += '{';
    append_key(out, "mode", first);
    // mode and connect_code bytes are unsigned chars that fmt writes as numbers, e.g. code bytes
    // {7, 42} become [7,42] rather than text.
    fmt::format_to(std::back_inserter(out), "{}", search.mode);
    append_key(out, "connectCode", first);
    out += '[';
    for (std::size_t i = 0; i < search.connect_code.size(); ++i) {
        if (i) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", search.connect_code[i]);
    }
    // Closes both the array and the search object.
    out += "]}";
}

void append_candidates(std::string& out, const std::vector<Candidate>& candidates) {
    out += '[';
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ',';
        // Each candidate object restarts the comma flag.
        bool first = true;
        out += '{';
        append_key(out, "ip", first);
        append_json_string(out, candidates[i].ip);
        append_key(out, "port", first);
        fmt::format_to(std::back_inserter(out), "{}", candidates[i].port);
        append_key(out, "type", first);
        append_json_string(out, candidates[i].type);
        out += '}';
    }
    out += ']';
}

void append_debug(std::string& out, const DebugOverrides& debug) {
    bool first = true;
    out += '{';
    // Only overrides that are set are written; an empty DebugOverrides gives {}.
    if (debug.latitude) {
        append_key(out, "latitude", first);
        append_double(out, *debug.latitude);
    }
    if (debug.longitude) {
        append_key(out, "longitude", first);
        append_double(out, *debug.longitude);
    }
    if (debug.continent) {
        append_key(out, "continent", first);
        append_json_string(out, *debug.continent);
    }
    if (debug.mmr) {
        append_key(out, "mmr", first);
        append_double(out, *debug.mmr);
    }
    out += '}';
}

// ---- reading ----

enum class Kind { String, Number, Boolean };

struct FieldSpec {
    std::string_view key;
    Kind kind;
    bool required;
};

bool has_kind(const Value& v, Kind kind) {
    switch (kind) {
    // A JSON null matches no kind, so a listed key holding null fails as a type error.
    case Kind::String: return v.is_string();
    case Kind::Number: return v.is_number();
    case Kind::Boolean: return v.is_boolean();
    }
    return false;
}

std::string_view expected_text(Kind kind) {
    switch (kind) {
    case Kind::String: return "a string";
    case Kind::Number: return "f64";
    case Kind::Boolean: return "a boolean";
    }
    return "a value";
}

// Where a record-level failure is reported: the last byte of the frame's JSON value (the reader
// has seen the whole record when it finds a field missing or mistyped).
std::string at_end_of_value(std::string message, std::string_view frame) {
    std::size_t end = frame.size();
    while (end > 0 && (frame[end - 1] == ' ' || frame[end - 1] == '\t' || frame[end - 1] == '\n' || frame[end - 1] == '\r'))
        --end;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (frame[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, end - line_start);
}

template <std::size_t N>
using Fields = std::array<const Value*, N>;

// Reads the listed fields of one record, in object or array form. Unlisted keys are skipped; a
// listed key with the wrong type (null included) or a missing required key is a failure.
template <std::size_t N>
ReadResult<Fields<N>> read_record(std::string_view frame, const Value& root, std::string_view record,
                                  const std::array<FieldSpec, N>& specs) {
    // Entries stay null for optional fields that are absent; text_of and flag_of read that null as
    // absence.
    Fields<N> found{};
    auto fail = [&](std::string message) { return std::unexpected(ReadError{at_end_of_value(std::move(message), frame)}); };
    auto type_error = [&](const Value& v, Kind kind) {
        return fail(common::json::invalid_type(v, expected_text(kind)).message);
    };
    if (root.is_object()) {
        // The record reader sees every occurrence of a key, so a listed key given twice or holding
        // a number beyond a double fails here, while unlisted keys are never looked at.
        auto reader = common::json::RecordReader::of(root, record);
        if (!reader) return fail(reader.error().message);
        for (std::size_t i = 0; i < N; ++i) {
            // find yields an error (such as a duplicate key), a null pointer for an absent key, or
            // the value itself.
            auto value = reader->find({specs[i].key});
            if (!value) return fail(value.error().message);
            if (!*value) {
                if (specs[i].required) return fail(fmt::format("missing field `{}`", specs[i].key));
                continue;
            }
            if (!has_kind(**value, specs[i].kind)) return type_error(**value, specs[i].kind);
            found[i] = *value;
        }
        return found;
    }
    // e.g. "struct Joined with 2 elements", the text used in length errors.
    const std::string expected = fmt::format("struct {} with {} element{}", record, N, N == 1 ? "" : "s");
    if (root.is_array()) {
        // Extra array elements are an error, while extra keys in object form are skipped.
        if (root.size() > N) return fail(common::json::invalid_length(root.size(), expected).message);
        for (std::size_t i = 0; i < N; ++i) {
            // Trailing elements may be left out only for optional fields: Status as [12.5] reads
            // with seat_reserved false, while Joined as ["t"] fails with a length error.
            if (i >= root.size()) {
                if (specs[i].required) return fail(common::json::invalid_length(root.size(), expected).message);
                continue;
            }
            const Value& value = root[i];
            if (!has_kind(value, specs[i].kind)) return type_error(value, specs[i].kind);
            found[i] = &value;
        }
        return found;
    }
    // Any other root (string, number, null, boolean) is a type error against "struct <record>".
    return fail(common::json::invalid_type(root, fmt::format("struct {}", record)).message);
}

template <std::size_t N, class Build>
auto read_frame(std::string_view frame, std::string_view record, const std::array<FieldSpec, N>& specs, Build build)
    -> ReadResult<decltype(build(std::declval<const Fields<N>&>()))> {
    // Record mode: keys this side does not know are skipped whatever they hold (repeated keys,
    // huge numbers), so a newer service's additions never cost the player a match.
    auto root = common::json::parse_record(frame);
    // Parse errors keep the parser's own text; at_end_of_value is not applied to them.
    if (!root) return std::unexpected(ReadError{root.error().text()});
    auto fields = read_record(frame, *root, record, specs);
    if (!fields) return std::unexpected(fields.error());
    // build runs only after every required field was found with its kind, so lambdas may
    // dereference required entries directly.
    return build(*fields);
}

// An absent optional string reads as empty, so it cannot be told apart from "".
std::string text_of(const Value* v) { return v ? v->get<std::string>() : std::string(); }
bool flag_of(const Value* v) { return v && v->get<bool>(); }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (byte < 0x20) {
                fmt::format_to(std::back_inserter(out), "\\u00{:02x}", byte);
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string write_message(const JoinMessage& m) {
    std::string out;
    out.reserve(256);
    bool first = true;
    out += '{';
    append_key(out, "type", first);
    append_json_string(out, "join");
    append_key(out, "user", first);
    append_user(out, m.user);
    append_key(out, "search", first);
    append_search(out, m.search);
    append_key(out, "appVersion", first);
    append_json_string(out, m.app_version);
    append_key(out, "korvelProtocol", first);
    fmt::format_to(std::back_inserter(out), "{}", m.korvel_protocol);
    append_key(out, "port", first);
    fmt::format_to(std::back_inserter(out), "{}", m.port);
    append_key(out, "ipAddressLan", first);
    append_json_string(out, m.ip_address_lan);
    // With every optional field unset, the object has exactly seven keys, type through
    // ipAddressLan; a pelko_level of 0 can never be sent.
    if (!m.candidates.empty()) {
        append_key(out, "candidates", first);
        append_candidates(out, m.candidates);
    }
    if (!m.nat_type.empty()) {
        append_key(out, "natType", first);
        append_json_string(out, m.nat_type);
    }
    if (m.pelko_level != 0) {
        append_key(out, "pelkoLevel", first);
        fmt::format_to(std::back_inserter(out), "{}", m.pelko_level);
    }
    if (!m.pelko_character.empty()) {
        append_key(out, "pelkoCharacter", first);
        append_json_string(out, m.pelko_character);
    }
    if (m.debug) {
        append_key(out, "debug", first);
        append_debug(out, *m.debug);
    }
    out += '}';
    return out;
}

std::string write_message(const ResumeMessage& m) {
    std::string out;
    bool first = true;
    out += '{';
    append_key(out, "type", first);
    append_json_string(out, "resume");
    append_key(out, "ticketId", first);
    append_json_string(out, m.ticket_id);
    append_key(out, "token", first);
    append_json_string(out, m.token);
    out += '}';
    return out;
}

std::string write_message(const TypeOnlyMessage& m) {
    std::string out;
    bool first = true;
    out += '{';
    append_key(out, "type", first);
    // The type is written as given; nothing here limits it to ping or cancel.
    append_json_string(out, m.type);
    out += '}';
    return out;
}

ReadResult<Envelope> read_envelope(std::string_view frame) {
    // The order of the specs is also the element order expected when the record arrives as an
    // array.
    static constexpr std::array<FieldSpec, 1> specs{{{"type", Kind::String, true}}};
    return read_frame(frame, "Envelope", specs, [](const Fields<1>& f) { return Envelope{text_of(f[0])}; });
}

ReadResult<Joined> read_joined(std::string_view frame) {
    static constexpr std::array<FieldSpec, 2> specs{{{"ticketId", Kind::String, true}, {"token", Kind::String, true}}};
    return read_frame(frame, "Joined", specs, [](const Fields<2>& f) { return Joined{text_of(f[0]), text_of(f[1])}; });
}

ReadResult<Status> read_status(std::string_view frame) {
    static constexpr std::array<FieldSpec, 2> specs{
        {{"secondsInQueue", Kind::Number, true}, {"seatReserved", Kind::Boolean, false}}};
    return read_frame(frame, "Status", specs,
                      [](const Fields<2>& f) { return Status{f[0]->get<double>(), flag_of(f[1])}; });
}

ReadResult<MatchSummary> read_match_summary(std::string_view frame) {
    static constexpr std::array<FieldSpec, 2> specs{{{"matchId", Kind::String, true}, {"isHost", Kind::Boolean, false}}};
    return read_frame(frame, "MatchSummary", specs,
                      [](const Fields<2>& f) { return MatchSummary{text_of(f[0]), flag_of(f[1])}; });
}

ReadResult<ErrorMessage> read_error_message(std::string_view frame) {
    static constexpr std::array<FieldSpec, 2> specs{
        {{"error", Kind::String, true}, {"latestVersion", Kind::String, false}}};
    // latestVersion reads as empty when absent.
    return read_frame(frame, "ErrorMessage", specs,
                      [](const Fields<2>& f) { return ErrorMessage{text_of(f[0]), text_of(f[1])}; });
}

}  // namespace matchmaking
