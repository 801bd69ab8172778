/*
 * Reads a user profile from JSON in either an object form or a three-string array form, and writes
 * it back as a compact object. read_profile parses the bytes and passes the value to
 * read_profile_value, which fills the strings through field by index. The order 0 uid, 1
 * displayName, 2 connectCode ties kFieldNames, field and the array positions together.
 */
#include "launcher/src/app/profile.h"

#include <array>

namespace launcher {
namespace {

using common::json::JsonResult;
using common::json::ParseError;
using common::json::Value;

constexpr std::array<std::string_view, 3> kFieldNames = {"uid", "displayName", "connectCode"};
constexpr std::string_view kExpected = "struct Profile";
constexpr std::string_view kExpectedArray = "struct Profile with 3 elements";

// 0..2 for the three fields, 3 for a key to skip. Exact and case-sensitive.
std::size_t match_profile_field(std::string_view key) {
    // Only keys of 3 or 11 characters can match ("uid" or the two longer names), so keys of any
    // other length skip the comparisons.
    if (key.size() != 3 && key.size() != 11) return 3;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (key == kFieldNames[i]) return i;
    return 3;
}

std::string& field(Profile& profile, std::size_t index) {
    switch (index) {
    case 0: return profile.uid;
    case 1: return profile.display_name;
    // Index 2 lands here; callers pass only 0 to 2, since 3 is skipped before field is called.
    default: return profile.connect_code;
    }
}

}  // namespace

JsonResult<Profile> read_profile_value(const Value& value) {
    Profile profile;
    if (value.is_object()) {
        std::array<bool, 3> seen{};
        for (const auto& [key, member] : value.items()) {
            const std::size_t index = match_profile_field(key);
            if (index == 3) continue;
            // A repeated known key is refused rather than letting the later value win; unknown
            // keys may repeat, as they are skipped.
            if (seen[index]) return std::unexpected(ParseError{"duplicate field `" + key + "`"});
            if (!member.is_string()) return std::unexpected(common::json::invalid_type(member, "a string"));
            field(profile, index) = member.get<std::string>();
            seen[index] = true;
        }
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (!seen[i]) return std::unexpected(ParseError{"missing field `" + std::string(kFieldNames[i]) + "`"});
        return profile;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
            // The error carries the count found: with two elements, i reaches 2 and the text reads
            // invalid length 2.
            if (i >= value.size()) return std::unexpected(common::json::invalid_length(i, kExpectedArray));
            const Value& element = value[i];
            if (!element.is_string()) return std::unexpected(common::json::invalid_type(element, "a string"));
            field(profile, i) = element.get<std::string>();
        }
        // Checked only after the three elements pass, so a four-element array with a bad second
        // element reports that type error first.
        if (value.size() > kFieldNames.size()) return std::unexpected(ParseError{"trailing characters"});
        return profile;
    }
    return std::unexpected(common::json::invalid_type(value, kExpected));
}

JsonResult<Profile> read_profile(std::string_view bytes) {
    // Keys the launcher does not know may hold anything; the three it reads keep the strict rules
    // (a repeated one is refused below).
    auto value = common::json::parse_record(bytes);
    if (!value) return std::unexpected(value.error());
    return read_profile_value(*value);
}

Value profile_json(const Profile& profile) {
    Value out = Value::object();
    out["uid"] = profile.uid;
    out["displayName"] = profile.display_name;
    out["connectCode"] = profile.connect_code;
    return out;
}

void serialize_profile(const Profile& profile, std::string& out) {
    out += profile_json(profile).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace launcher
