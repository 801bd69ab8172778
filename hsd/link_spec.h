#pragma once
// Link symbols: external-reference names that say which struct of another file of the disc image
// a reference stands for.
//
//   gls:<file>:<anchor>{:<option>}
//   anchor  = <hex file offset >= 0x20>  |  <root symbol>/[<hop>{/<hop>}]
//   hop     = <hex field offset>[*<decimal count>]   (empty hops are skipped)
//   option  = at=<hex> | cut=<hex>{,<hex>} | sha=<8 hex digits> | strict=1
//
// Hex numbers take an optional "0x"/"0X" and then an optional "+", and must fit in 32 bits;
// counts take an optional "+" and must fit in 64 bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hsd/archive_error.h"

namespace hsd {

// `field` repeated `count` times. Kept as a run, never expanded: a count comes from the file and
// may be up to 2^64 - 1.
struct Hop {
    std::uint32_t field;
    std::uint64_t count;
};

struct FileOffsetAnchor {
    std::uint32_t offset;  // file offset, >= 32
};

struct RootAnchor {
    std::string symbol;
    std::vector<Hop> hops;  // runs with a count of 0 are dropped
};

using Anchor = std::variant<FileOffsetAnchor, RootAnchor>;

struct LinkSpec {
    std::string file;
    std::vector<std::uint32_t> cut;
    Anchor anchor;
    std::optional<std::string> sha;  // 8 lowercase hex digits
    std::optional<std::uint32_t> at;  // file offset, >= 32
    bool strict = false;

    // Fails with MalformedLink (the whole symbol and the reason).
    [[nodiscard]] static ArchiveResult<LinkSpec> parse(std::string_view symbol);
};

[[nodiscard]] bool is_link_symbol(std::string_view text);

// The value, or the reason "bad number <text as written>".
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

[[nodiscard]] bool has_non_hex_digit(std::string_view text);

}  // namespace hsd
