#pragma once
// The signed-in user as the launcher shows it, read from the emulator's user.json.

#include <string>
#include <string_view>

#include "common/strict_json.h"

namespace launcher {

struct Profile {
    std::string uid;
    std::string display_name;  // "displayName"
    std::string connect_code;  // "connectCode"
    bool operator==(const Profile&) const = default;
};

// Object form (the three keys once each, strings; other keys skipped) or an array of exactly
// three strings. Errors name "struct Profile" / "struct Profile with 3 elements".
[[nodiscard]] common::json::JsonResult<Profile> read_profile(std::string_view bytes);
[[nodiscard]] common::json::JsonResult<Profile> read_profile_value(const common::json::Value& value);
// Compact {"uid":..,"displayName":..,"connectCode":..}, appended to `out`.
void serialize_profile(const Profile& profile, std::string& out);
[[nodiscard]] common::json::Value profile_json(const Profile& profile);

}  // namespace launcher
