#pragma once
// The one strict JSON reader of the project. Records from outside (settings, the user file,
// bundle descriptions, service answers) are read through it, never through nlohmann's DOM
// parser, which merges duplicate keys silently.
//
// parse_strict(): exactly one JSON value, surrounded only by space, tab, LF and CR (a byte-order
// mark is not white space); a key that appears twice in one object is an error. Errors carry
// the line and column (1-based) of the offending byte. Text from outside is bounded (Limits):
// nesting deeper than max_depth and texts longer than max_bytes are refused before anything
// walks them, so no reader, copy or destructor of the value can exhaust the stack or memory.
//
// parse_record(): the same syntax and bounds for records that skip the keys they do not know.
// An unknown key's value must not spoil the record whatever it holds, so a key given twice, a
// number beyond the range of a double and a string holding a lone surrogate escape (\ud800 without
// its pair) are not errors here: the object keeps every occurrence of the key, the number becomes
// a discarded value and the string a binary one (a kind no typed read accepts). They become errors
// only when RecordReader reads that field (or a reader checks the value's type), so known fields
// keep the strict rules. A key holding a lone surrogate keeps U+FFFD in its place and so matches no
// field name. Read such a value only through RecordReader (never with operator[] or find(), which
// see the first occurrence only) and never print it.
//
// RecordReader: reads the fields of one object by name. A field may have aliases (camelCase and
// snake_case spellings) that count as one field: giving two of them is a duplicate. Integers are
// range-checked against the target type. Records that also have an array form walk that array
// themselves and word its errors with invalid_type() and invalid_length().

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json {

using Value = nlohmann::ordered_json;

struct ParseError {
    std::string message;   // e.g. "duplicate field `uid`", "expected value"
    std::size_t line = 0;  // 1-based; 0 when the error is not tied to a position
    std::size_t column = 0;

    // "<message> at line L column C" (or just the message when it has no position).
    [[nodiscard]] std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, ParseError>;

inline constexpr std::size_t kDefaultMaxDepth = 128;
// The largest answer the service client accepts; a settings or user file is a few hundred bytes.
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{16} << 20;

struct Limits {
    std::size_t max_depth = kDefaultMaxDepth;  // arrays and objects nested inside each other
    std::size_t max_bytes = kDefaultMaxBytes;  // length of the whole text
};

[[nodiscard]] JsonResult<Value> parse_strict(std::string_view bytes, const Limits& limits = {});
[[nodiscard]] JsonResult<Value> parse_record(std::string_view bytes, const Limits& limits = {});

// Message builders shared by record readers, so every record words its errors alike:
// "integer `5`", "string \"x\"", "null", "map", "sequence", ...
[[nodiscard]] std::string describe_unexpected(const Value& value);
// "invalid type: <describe_unexpected>, expected <expected>"
[[nodiscard]] ParseError invalid_type(const Value& value, std::string_view expected);
// "invalid length <length>, expected <expected>"
[[nodiscard]] ParseError invalid_length(std::size_t length, std::string_view expected);

// Reads named fields of an object value. Every accessor fails with a ParseError naming the key.
// A field given twice, or holding a number out of range (possible only in a value from
// parse_record), is an error of that field.
class RecordReader {
public:
    // Fails when `value` is not an object. `what` names the record in messages.
    static JsonResult<RecordReader> of(const Value& value, std::string_view what = "record");

    // The value under any of the names; absent when none is given; an error when two are.
    [[nodiscard]] JsonResult<const Value*> find(std::initializer_list<std::string_view> names) const;

    [[nodiscard]] JsonResult<std::string> string(std::initializer_list<std::string_view> names) const;
    [[nodiscard]] JsonResult<std::optional<std::string>> optional_string(
        std::initializer_list<std::string_view> names) const;  // null counts as absent
    [[nodiscard]] JsonResult<bool> boolean(std::initializer_list<std::string_view> names) const;
    [[nodiscard]] JsonResult<std::optional<bool>> optional_boolean(
        std::initializer_list<std::string_view> names) const;

    template <class Int>
    [[nodiscard]] JsonResult<Int> integer(std::initializer_list<std::string_view> names) const {
        auto v = find(names);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::unexpected(missing(names));
        return to_integer<Int>(**v, names);
    }
    template <class Int>
    [[nodiscard]] JsonResult<std::optional<Int>> optional_integer(
        std::initializer_list<std::string_view> names) const {
        auto v = find(names);
        if (!v) return std::unexpected(v.error());
        if (!*v || (*v)->is_null()) return std::optional<Int>{};
        auto i = to_integer<Int>(**v, names);
        if (!i) return std::unexpected(i.error());
        return std::optional<Int>{*i};
    }

    [[nodiscard]] const Value& value() const { return *value_; }

    [[nodiscard]] ParseError missing(std::initializer_list<std::string_view> names) const;
    [[nodiscard]] ParseError wrong_type(std::initializer_list<std::string_view> names,
                                        std::string_view expected) const;

private:
    explicit RecordReader(const Value* v, std::string_view what) : value_(v), what_(what) {}

    template <class Int>
    JsonResult<Int> to_integer(const Value& v, std::initializer_list<std::string_view> names) const {
        static_assert(std::is_integral_v<Int>);
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
        } else if (v.is_number_integer()) {
            // A value built in code from a signed number is signed even when it is not negative.
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_signed_v<Int>) {
                if (s >= std::numeric_limits<Int>::min() && s <= std::numeric_limits<Int>::max())
                    return static_cast<Int>(s);
            } else {
                if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<Int>::max())
                    return static_cast<Int>(s);
            }
        } else {
            return std::unexpected(wrong_type(names, "an integer"));
        }
        return std::unexpected(out_of_range(names));
    }
    [[nodiscard]] ParseError out_of_range(std::initializer_list<std::string_view> names) const;

    const Value* value_;
    std::string what_;
};

}  // namespace common::json
