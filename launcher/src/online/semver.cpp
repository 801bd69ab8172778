/*
 * Parses semantic-version text into SemVer. It splits off build metadata at the first '+', then
 * the pre-release at the first '-' of what remains, then requires exactly three dot-separated
 * numbers. Any broken rule yields one error text that quotes the input. For the self-update, a
 * version differs whenever any of the five parts is unequal.
 */
#include "launcher/src/online/semver.h"

#include <charconv>

#include <fmt/format.h>

namespace launcher::online {
namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // Refuses a leading zero ("01") but accepts a lone "0". from_chars also refuses values too
    // large for 64 bits.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    // An empty part after "-" or "+" is refused, as in "1.2.3-".
    if (s.empty()) return false;
    for (;;) {
        const auto dot = s.find('.');
        const auto id = s.substr(0, dot);
        // Two dots in a row, as in "a..b", give an empty identifier and fail.
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        // The leading-zero rule applies only to all-digit identifiers, and only to the
        // pre-release, so "-01" fails while "+b.01" passes.
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version \"{}\"", text)); };
    SemVer v;
    std::string_view rest = text;
    // Build metadata is cut off first because it may contain '-'. For "1.0.0+a-b", splitting at
    // '-' first would yield a wrong pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail();
        rest = rest.substr(0, plus);
    }
    // In "10.20.30-alpha-1.0" the first '-' starts the pre-release "alpha-1.0", which is valid
    // because '-' is an identifier character.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return fail();
        rest = rest.substr(0, dash);
    }
    const auto d1 = rest.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return fail();
    if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(rest.substr(d2 + 1), v.patch))
        return fail();
    return v;
}

// Equality covers all five fields, build metadata included, so any difference at all counts.
bool version_differs(const SemVer& running, const SemVer& offered) { return !(running == offered); }

}  // namespace launcher::online
