#pragma once
// Semantic versions (semver.org 2.0.0) as far as the self-update compares them. Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace launcher::online {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated identifiers after "-", empty when none
    std::string build;  // after "+", empty when none
    bool operator==(const SemVer&) const = default;
};

[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// True unless the two are equal in major, minor, patch, pre-release and build metadata: a
// lower offered version is installed too, and so is one that differs only in build metadata.
[[nodiscard]] bool version_differs(const SemVer& running, const SemVer& offered);

}  // namespace launcher::online
