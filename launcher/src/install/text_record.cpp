/*
 * Reads a JSON record whose fields are all required strings, given either as an array in field
 * order or as an object keyed by the field names. The project's strict reader parses the bytes
 * first. Type errors are worded through unexpected_value and invalid_type, so each message names
 * what was found and what was expected. Results come back in the order of `fields`, whichever form
 * the record took.
 */
#include "launcher/src/install/text_record.h"

#include <fmt/format.h>

#include "common/strict_json.h"

namespace launcher::installer {

namespace {

using common::json::Value;

// How a value that has the wrong type is named in a message.
std::string unexpected_value(const Value& v) {
    // Signed and unsigned integers both read as "integer", so the messages do not show which kind
    // it was. Strings are shown through dump, quoted and escaped as JSON.
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Value::value_t::string: return fmt::format("string {}", v.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

common::Error invalid_type(const Value& v, std::string_view expected) {
    return common::Error(fmt::format("invalid type: {}, expected {}", unexpected_value(v), expected));
}

}  // namespace

common::Result<std::vector<std::string>> read_text_record(std::string_view bytes, std::string_view what,
                                                          std::span<const std::string_view> fields) {
    // Keys the record does not name may hold anything; its own fields keep the strict rules.
    auto parsed = common::json::parse_record(bytes);
    if (!parsed) return std::unexpected(common::Error(parsed.error().text()));
    const Value& value = *parsed;

    std::vector<std::string> out(fields.size());
    if (value.is_array()) {
        // With what "struct Version" and one field this gives "struct Version with 1 element"; two
        // fields would give "2 elements".
        std::string expected_len = fmt::format("{} with {} element{}", what, fields.size(), fields.size() == 1 ? "" : "s");
        if (value.size() != fields.size())
            return std::unexpected(common::Error(fmt::format("invalid length {}, expected {}", value.size(), expected_len)));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!value[i].is_string()) return std::unexpected(invalid_type(value[i], "a string"));
            out[i] = value[i].get<std::string>();
        }
        return out;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, what));

    std::vector<bool> seen(fields.size(), false);
    // Each key is compared with every field name, so a key that matches none is skipped whatever
    // its value. A second occurrence of a field fails before its type is checked.
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key != fields[i]) continue;
            // The record reader keeps every occurrence of a key; the record's own may appear once.
            if (seen[i]) return std::unexpected(common::Error(fmt::format("duplicate field `{}`", key)));
            if (!member.is_string()) return std::unexpected(invalid_type(member, "a string"));
            out[i] = member.get<std::string>();
            seen[i] = true;
        }
    }
    // When several fields are absent, the first missing one in field order is the one reported.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return std::unexpected(common::Error(fmt::format("missing field `{}`", fields[i])));
    return out;
}

}  // namespace launcher::installer
