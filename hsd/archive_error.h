#pragma once
// The one failure type of the archive parser, the link-symbol parser, the linker and the writer.
// Each alternative carries what its display text needs; `display` gives the text that reaches the
// log (hexadecimal numbers lowercase without leading zeros, sizes in decimal).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace hsd {

// What one unit of link-resolution work is worth in bytes hashed or copied: work that visits few
// but large structs costs by its bytes.
inline constexpr std::uint64_t kBytesPerWorkUnit = 32;

namespace archive_error {

struct Truncated {
    std::size_t needed;
    std::size_t have;
};
struct SizeMismatch {
    std::size_t actual;
    std::uint32_t header;
};
struct PointerOutOfRange {
    std::uint32_t field;
    std::uint32_t target;
};
struct RootOutOfRange {
    std::string name;
    std::uint32_t offset;
};
struct Straddle {
    std::uint32_t offset;
};
struct MalformedChain {
    std::string name;
    std::uint32_t offset;
};
struct NoLocations {
    std::string name;
};
struct MalformedLink {
    std::string symbol;
    std::string reason;
};
struct DiscRead {
    std::string file;
    std::string reason;
};
struct NoStructAt {
    std::string file;
    std::uint32_t offset;
};
struct Unresolved {
    std::string symbol;
    std::string reason;
};
struct HashMismatch {
    std::string symbol;
    std::string expected;
    std::string found;
};
// A written archive whose size would not fit the format's 32-bit size fields.
struct TooLarge {
    std::uint64_t size;
};
// Link resolution that would walk more structs and pointers (or copy and hash more bytes) than any
// real game file needs.
struct WorkLimit {
    std::uint64_t limit;
};
// Root and reference names that together decode to far more bytes than the string table holds.
struct NamesTooLong {
    std::uint64_t bytes;
};

}  // namespace archive_error

class [[nodiscard]] ArchiveError {
public:
    using Variant = std::variant<archive_error::Truncated, archive_error::SizeMismatch,
                                 archive_error::PointerOutOfRange, archive_error::RootOutOfRange,
                                 archive_error::Straddle, archive_error::MalformedChain, archive_error::NoLocations,
                                 archive_error::MalformedLink, archive_error::DiscRead, archive_error::NoStructAt,
                                 archive_error::Unresolved, archive_error::HashMismatch, archive_error::TooLarge,
                                 archive_error::WorkLimit, archive_error::NamesTooLong>;

    template <class Alternative>
    ArchiveError(Alternative alternative) : variant_(std::move(alternative)) {}

    [[nodiscard]] const Variant& variant() const { return variant_; }
    template <class Alternative>
    [[nodiscard]] const Alternative* as() const {
        return std::get_if<Alternative>(&variant_);
    }
    [[nodiscard]] std::string display() const;

private:
    Variant variant_;
};

template <class T>
using ArchiveResult = std::expected<T, ArchiveError>;

// `return fail(archive_error::Straddle{o});`
template <class Alternative>
[[nodiscard]] std::unexpected<ArchiveError> fail(Alternative alternative) {
    return std::unexpected<ArchiveError>(ArchiveError(std::move(alternative)));
}

}  // namespace hsd
