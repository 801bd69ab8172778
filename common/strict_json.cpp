#include "common/strict_json.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "common/keyed_hash.h"
#include "common/text.h"

namespace common::json {
namespace {

// Line (1-based) and column (bytes since the last line feed) after `offset` bytes of `input`.
ParseError at_offset(std::string message, std::string_view input, std::size_t offset) {
    offset = std::min(offset, input.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (input[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return ParseError{std::move(message), line, offset - line_start};
}

// A byte iterator that records how far the lexer has read, so errors found by the handler (a
// duplicate key) can name a position although the SAX interface passes none.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        *furthest_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_;
    const char** furthest_;
};

// Turns nlohmann's description of a syntax error into the reader's own short wording.
std::string syntax_message(std::string_view what) {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (has("invalid string: control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("surrogate")) return "lone surrogate in hex escape";
    if (has("after backslash") || has("must be followed by 4 hex digits")) return "invalid escape";
    if (has("invalid number")) return "invalid number";
    if (has("number overflow")) return "number out of range";
    if (has("unexpected end of input")) {
        if (has("while parsing object")) return "EOF while parsing an object";
        if (has("while parsing array")) return "EOF while parsing a list";
        return "EOF while parsing a value";
    }
    if (has("expected end of input")) return "trailing characters";
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    return "expected value";
}

class DomBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    DomBuilder(std::string_view input, const char** furthest, std::size_t max_depth, bool keep_defects,
               std::vector<std::size_t> overflow_starts, std::vector<std::size_t> surrogate_ends)
        : input_(input),
          furthest_(furthest),
          max_depth_(max_depth),
          keep_defects_(keep_defects),
          overflow_starts_(std::move(overflow_starts)),
          surrogate_ends_(std::move(surrogate_ends)) {}

    bool null() {
        // A number out of range was replaced by "null" before parsing (see mask_overflowing_numbers);
        // the literal has just been read in full, so it started four bytes back.
        const auto end = static_cast<std::size_t>(*furthest_ - input_.data());
        if (next_overflow_ < overflow_starts_.size() && overflow_starts_[next_overflow_] + 4 == end) {
            ++next_overflow_;
            return put(Value(Value::value_t::discarded)) != nullptr;
        }
        return put(Value(nullptr)) != nullptr;
    }
    bool boolean(bool b) { return put(Value(b)) != nullptr; }
    bool number_integer(number_integer_t n) { return put(Value(n)) != nullptr; }
    bool number_unsigned(number_unsigned_t n) { return put(Value(n)) != nullptr; }
    bool number_float(number_float_t n, const string_t&) { return put(Value(n)) != nullptr; }
    bool string(string_t& s) {
        // A string that held a lone surrogate (see mask_lone_surrogates) is kept as a defect that
        // no typed read accepts; binary is the one kind JSON text never produces otherwise.
        if (held_lone_surrogate()) return put(Value::binary({})) != nullptr;
        return put(Value(std::move(s))) != nullptr;
    }
    bool binary(binary_t&) { return fail("expected value"); }  // never produced by JSON text

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        // A key that held a lone surrogate keeps U+FFFD in its place, so it names no listed field.
        (void)held_lone_surrogate();
        Frame& frame = stack_.back();
        // A record reader refuses a repeated key only when it reads that field.
        if (!keep_defects_ && !frame.keys.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
        frame.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // `position` counts the bytes read including the one that failed.
        error_ = at_offset(syntax_message(ex.what()), input_, position);
        return false;
    }

    Value take_root() { return std::move(root_); }
    [[nodiscard]] const std::optional<ParseError>& error() const { return error_; }

private:
    struct Frame {
        Value* container;
        // Keyed: an answer of the service may hold any keys, including ones computed to share a
        // value of an unseeded hash.
        std::unordered_set<std::string, common::KeyedStringHash, std::equal_to<>> keys;
        std::string key;
    };

    // True when the string just read (its closing quote is the last byte read) held a lone
    // surrogate escape.
    bool held_lone_surrogate() {
        const auto end = static_cast<std::size_t>(*furthest_ - input_.data());
        if (next_surrogate_ < surrogate_ends_.size() && surrogate_ends_[next_surrogate_] == end) {
            ++next_surrogate_;
            return true;
        }
        return false;
    }

    bool fail(std::string message) {
        error_ = at_offset(std::move(message), input_, static_cast<std::size_t>(*furthest_ - input_.data()));
        return false;
    }

    Value* put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.container->is_array()) {
            auto& array = top.container->get_ref<Value::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        // Keys are unique by the check in key(), or deliberately kept twice for a record reader, so
        // append without ordered_map's linear search.
        auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(
            top.container->get_ref<Value::object_t&>());
        members.emplace_back(std::move(top.key), std::move(v));
        return &members.back().second;
    }

    bool open(Value empty) {
        if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
        Value* v = put(std::move(empty));
        stack_.push_back(Frame{v, {}, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view input_;
    const char** furthest_;
    std::size_t max_depth_;
    bool keep_defects_;
    std::vector<std::size_t> overflow_starts_;  // ascending, as the parser meets them
    std::size_t next_overflow_ = 0;
    std::vector<std::size_t> surrogate_ends_;  // ascending, as the parser meets them
    std::size_t next_surrogate_ = 0;
    Value root_;
    std::vector<Frame> stack_;
    std::optional<ParseError> error_;
};

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when nlohmann would read the token as a number and refuse it as beyond a double's range
// (it reads every number that fits no 64-bit integer with strtod and refuses a non-finite result).
bool overflows_double(std::string_view token) {
    if (token.size() < 5) return false;  // "9e308" is the shortest overflow
    // Parsed in the C locale: a GTK program runs with the user's LC_NUMERIC.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(token);
    char* end = nullptr;
    const double value = ::strtod_l(text.c_str(), &end, c_locale);
    return end == text.c_str() + text.size() && std::isinf(value);
}

// nlohmann stops the whole parse at a number beyond a double's range, so for a record reader each
// such number is overwritten with "null" and blanks (same length, so positions in error texts stay
// right) and its start is noted; the DOM builder turns exactly those nulls into discarded values.
// Bytes inside strings are left alone. Returns the starts in ascending order.
std::vector<std::size_t> mask_overflowing_numbers(std::string& text) {
    std::vector<std::size_t> starts;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = i;
        while (end < text.size() && is_number_byte(text[end])) ++end;
        if (overflows_double(std::string_view(text).substr(i, end - i))) {
            text.replace(i, end - i, "null" + std::string(end - i - 4, ' '));
            starts.push_back(i);
        }
        i = end - 1;
    }
    return starts;
}

bool has_overflowing_number(std::string_view bytes) {
    // Cheap test first: an overflow needs an exponent or a run of more than 308 digits.
    std::size_t digits = 0;
    for (char c : bytes) {
        if (c == 'e' || c == 'E') return true;
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 308) return true;
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape starting at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Cheap test first: a surrogate escape starts with \ud8 to \udf.
bool has_surrogate_escape(std::string_view bytes) {
    for (std::size_t at = bytes.find("\\u"); at != std::string_view::npos; at = bytes.find("\\u", at + 1)) {
        if (at + 3 < bytes.size() && (bytes[at + 2] == 'd' || bytes[at + 2] == 'D') && hex_digit(bytes[at + 3]) >= 8)
            return true;
    }
    return false;
}

// A lone surrogate escape (a high one not followed by a low one, or a low one on its own) is legal
// JSON syntax, but nlohmann stops the whole parse at it. For a record reader each one is
// overwritten with \ufffd (same length, so positions in error texts stay right) and the end of
// its string (one past the closing quote) is noted; the DOM builder turns exactly those strings
// into defects. Returns the ends in ascending order.
std::vector<std::size_t> mask_lone_surrogates(std::string& text) {
    std::vector<std::size_t> ends;
    bool in_string = false;
    bool lone = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                lone = false;
            }
            continue;
        }
        if (c == '"') {
            if (lone) ends.push_back(i + 1);
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            ++i;  // any other escape: its second byte cannot end the string
            continue;
        }
        if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
            i += 11;  // a pair
            continue;
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            text.replace(i, 6, "\\ufffd");
            lone = true;
        }
        i += 5;
    }
    return ends;
}

JsonResult<Value> parse_with(std::string_view bytes, const Limits& limits, bool keep_defects) {
    if (bytes.size() > limits.max_bytes)
        return std::unexpected(
            ParseError{fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", bytes.size(), limits.max_bytes)});
    // nlohmann skips a byte-order mark on its own; here it is an error like any other stray byte.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(ParseError{"expected value", 1, 1});
    std::string masked;
    std::vector<std::size_t> overflow_starts;
    std::vector<std::size_t> surrogate_ends;
    if (keep_defects && has_overflowing_number(bytes)) {
        masked.assign(bytes);
        overflow_starts = mask_overflowing_numbers(masked);
        if (!overflow_starts.empty()) bytes = masked;
    }
    if (keep_defects && has_surrogate_escape(bytes)) {
        // Numbers and strings do not overlap, so the two maskings leave each other's bytes alone.
        if (masked.empty()) masked.assign(bytes);
        surrogate_ends = mask_lone_surrogates(masked);
        if (!surrogate_ends.empty()) bytes = masked;
    }
    const char* furthest = bytes.data();
    DomBuilder builder(bytes, &furthest, limits.max_depth, keep_defects, std::move(overflow_starts),
                       std::move(surrogate_ends));
    TrackingIterator first(bytes.data(), &furthest);
    TrackingIterator last(bytes.data() + bytes.size(), &furthest);
    const bool ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok || builder.error()) {
        if (builder.error()) return std::unexpected(*builder.error());
        return std::unexpected(ParseError{"expected value", 1, 0});
    }
    return builder.take_root();
}

std::string first_name(std::initializer_list<std::string_view> names) {
    return names.size() == 0 ? std::string() : std::string(*names.begin());
}

}  // namespace

std::string ParseError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_unexpected(const Value& value) {
    switch (value.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::detail::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float: {
        const double d = value.get<double>();
        std::string text = fmt::format("{}", d);
        if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case nlohmann::detail::value_t::string: return "string " + debug_quote(value.get_ref<const std::string&>());
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    case nlohmann::detail::value_t::discarded: return "number out of range";
    case nlohmann::detail::value_t::binary: return "string with a lone surrogate";
    default: return "value";
    }
}

ParseError invalid_type(const Value& value, std::string_view expected) {
    return ParseError{fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected)};
}

ParseError invalid_length(std::size_t length, std::string_view expected) {
    return ParseError{fmt::format("invalid length {}, expected {}", length, expected)};
}

JsonResult<Value> parse_strict(std::string_view bytes, const Limits& limits) {
    return parse_with(bytes, limits, false);
}

JsonResult<Value> parse_record(std::string_view bytes, const Limits& limits) {
    return parse_with(bytes, limits, true);
}

JsonResult<RecordReader> RecordReader::of(const Value& value, std::string_view what) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, what));
    return RecordReader(&value, what);
}

JsonResult<const Value*> RecordReader::find(std::initializer_list<std::string_view> names) const {
    const Value* found = nullptr;
    // Walks the members themselves: a value from parse_record may hold a key more than once, and
    // two spellings of one field count as the same field given twice.
    for (const auto& [key, member] : value_->get_ref<const Value::object_t&>()) {
        bool named = false;
        for (std::string_view name : names) named = named || key == name;
        if (!named) continue;
        if (found) return std::unexpected(ParseError{fmt::format("duplicate field `{}`", first_name(names))});
        found = &member;
    }
    if (found && found->is_discarded())
        return std::unexpected(
            ParseError{fmt::format("invalid value: number out of range for field `{}`", first_name(names))});
    if (found && found->is_binary())
        return std::unexpected(
            ParseError{fmt::format("invalid value: lone surrogate in hex escape for field `{}`", first_name(names))});
    return found;
}

JsonResult<std::string> RecordReader::string(std::initializer_list<std::string_view> names) const {
    auto v = find(names);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(names));
    if (!(*v)->is_string()) return std::unexpected(invalid_type(**v, "a string"));
    return (*v)->get<std::string>();
}

JsonResult<std::optional<std::string>> RecordReader::optional_string(
    std::initializer_list<std::string_view> names) const {
    auto v = find(names);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return std::unexpected(invalid_type(**v, "a string"));
    return std::optional<std::string>{(*v)->get<std::string>()};
}

JsonResult<bool> RecordReader::boolean(std::initializer_list<std::string_view> names) const {
    auto v = find(names);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(names));
    if (!(*v)->is_boolean()) return std::unexpected(invalid_type(**v, "a boolean"));
    return (*v)->get<bool>();
}

JsonResult<std::optional<bool>> RecordReader::optional_boolean(std::initializer_list<std::string_view> names) const {
    auto v = find(names);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return std::unexpected(invalid_type(**v, "a boolean"));
    return std::optional<bool>{(*v)->get<bool>()};
}

ParseError RecordReader::missing(std::initializer_list<std::string_view> names) const {
    return ParseError{fmt::format("missing field `{}`", first_name(names))};
}

ParseError RecordReader::wrong_type(std::initializer_list<std::string_view> names, std::string_view expected) const {
    auto v = find(names);
    if (v && *v) return invalid_type(**v, expected);
    return missing(names);
}

ParseError RecordReader::out_of_range(std::initializer_list<std::string_view> names) const {
    auto v = find(names);
    const std::string shown = v && *v ? describe_unexpected(**v) : std::string("integer");
    return ParseError{fmt::format("invalid value: {}, out of range for field `{}`", shown, first_name(names))};
}

}  // namespace common::json
