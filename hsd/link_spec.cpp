/*
 * Parses a link symbol into a LinkSpec. parse_pieces checks the "gls:" prefix and splits the rest
 * at ':' into file name, anchor and options, then hands the anchor to parse_anchor and each option
 * to apply_option in order. Every helper returns a std::expected with a reason, and the first
 * failure ends the parse. Only LinkSpec::parse wraps that reason, with the whole symbol, into a
 * MalformedLink error.
 */
#include "hsd/link_spec.h"

#include "common/error.h"

namespace hsd {
namespace {

using Reason = std::unexpected<std::string>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a decimal count with an optional leading '+'. An empty text, a lone sign or a '-' fails.
// The bound is checked before multiplying: for value 1844674407370955161 and digit 6, (UINT64_MAX
// - 6) / 10 is 1844674407370955160, so 18446744073709551616 is refused while ...615 passes.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
    const auto bad = [&] { return Reason("bad repeat count " + std::string(text)); };
    std::string_view digits = text;
    if (digits.empty() || digits == "+" || digits == "-") return bad();
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return bad();
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return bad();
        value = value * 10 + d;
    }
    return value;
}

// Splits at every `separator`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        // npos is tested after the push, so the last piece is kept even when empty: "8," gives "8"
        // and "".
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Text without '/' is a hex file offset, which must not fall in the first 32 bytes. Otherwise the
// text before the first '/' is the root symbol, and each later piece is one hop run.
std::expected<Anchor, std::string> parse_anchor(std::string_view anchor) {
    const auto slash = anchor.find('/');
    if (slash == std::string_view::npos) {
        const std::uint32_t offset = TRY(parse_hex_u32(anchor));
        if (offset < 32) return Reason("offset is inside the header");
        return FileOffsetAnchor{offset};
    }
    RootAnchor root{std::string(anchor.substr(0, slash)), {}};
    if (root.symbol.empty()) return Reason("missing root symbol");
    for (const std::string_view piece : split(anchor.substr(slash + 1), '/')) {
        if (piece.empty()) continue;
        const auto star = piece.find('*');
        std::uint64_t count = 1;
        // The count after '*' is parsed before the field, so "zz*q" reports the count. A zero
        // count still needs a valid field before its run is dropped.
        if (star != std::string_view::npos) count = TRY(parse_count(piece.substr(star + 1)));
        const std::uint32_t field = TRY(parse_hex_u32(piece.substr(0, star)));
        if (count == 0) continue;
        // A run merges into the previous one of the same field only while the sum fits in 64 bits,
        // so 8*5 after 8*(2^64-1) starts a new run.
        if (!root.hops.empty() && root.hops.back().field == field && root.hops.back().count <= UINT64_MAX - count)
            root.hops.back().count += count;
        else
            root.hops.push_back(Hop{field, count});
    }
    return root;
}

// The option is split at its first '='. A missing '=' or an unknown key reports the whole option
// text. A later at or sha replaces an earlier one, while cut values accumulate.
std::expected<void, std::string> apply_option(LinkSpec& spec, std::string_view option) {
    const auto unknown = [&] { return Reason("unknown option " + std::string(option)); };
    const auto equals = option.find('=');
    if (equals == std::string_view::npos) return unknown();
    const std::string_view key = option.substr(0, equals);
    const std::string_view value = option.substr(equals + 1);
    if (key == "at") {
        const std::uint32_t at = TRY(parse_hex_u32(value));
        if (at < 32) return Reason("at offset is inside the header");
        spec.at = at;
    } else if (key == "cut") {
        // Each comma-separated piece must be a hex number, so an empty value or a trailing comma
        // fails with "bad number ".
        for (const std::string_view piece : split(value, ',')) spec.cut.push_back(TRY(parse_hex_u32(piece)));
    } else if (key == "sha") {
        // Anything but exactly eight hex digits is an unknown option, not a bad number. The digits
        // are stored lowercase.
        if (value.size() != 8 || has_non_hex_digit(value)) return unknown();
        std::string sha(value);
        for (char& c : sha)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        spec.sha = std::move(sha);
    } else if (key == "strict") {
        if (value != "1") return unknown();
        spec.strict = true;
    } else {
        return unknown();
    }
    return {};
}

// split always yields at least one piece, so pieces[0] exists. The file name is checked before the
// anchor, so "gls:" reports the missing file name. FileOffsetAnchor{32} is only a placeholder
// until the anchor is parsed.
std::expected<LinkSpec, std::string> parse_pieces(std::string_view symbol) {
    if (!is_link_symbol(symbol)) return Reason("missing gls: prefix");
    const auto pieces = split(symbol.substr(4), ':');
    if (pieces[0].empty()) return Reason("missing file name");
    if (pieces.size() < 2) return Reason("missing anchor");
    LinkSpec spec{std::string(pieces[0]), {}, FileOffsetAnchor{32}, std::nullopt, std::nullopt, false};
    spec.anchor = TRY(parse_anchor(pieces[1]));
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        auto applied = apply_option(spec, pieces[i]);
        if (!applied) return std::unexpected(std::move(applied).error());
    }
    return spec;
}

}  // namespace

bool is_link_symbol(std::string_view text) { return text.size() > 3 && text.substr(0, 4) == "gls:"; }

bool has_non_hex_digit(std::string_view text) {
    for (const char c : text)
        if (hex_value(c) < 0) return true;
    return false;
}

// Leading zeros pass because the bound is checked on the value after each digit, and the value is
// at most 0xFFFFFFFF * 16 + 15 before that check. "0x+" fails because only "+" remains after the
// prefix.
std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
    const auto bad = [&] { return Reason("bad number " + std::string(text)); };
    std::string_view digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.empty() || digits == "+" || digits == "-") return bad();
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = hex_value(c);
        if (d < 0) return bad();
        value = value * 16 + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFF) return bad();
    }
    return static_cast<std::uint32_t>(value);
}

ArchiveResult<LinkSpec> LinkSpec::parse(std::string_view symbol) {
    auto spec = parse_pieces(symbol);
    if (!spec) return fail(archive_error::MalformedLink{std::string(symbol), std::move(spec).error()});
    return std::move(*spec);
}

}  // namespace hsd
