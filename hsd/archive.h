#pragma once
// HSD archives: the game's data files, read into an editable form and written back.
//
// A file is a 32-byte header, a data section of structs whose pointer fields hold data offsets,
// a relocation table naming every pointer field, a root table (named entry points), an
// external-reference table (named symbols whose 4-byte locations form a chain through the data,
// ended by 0xFFFFFFFF) and a string table. All numbers are big-endian.
//
// `Archive::parse` cuts the data section into structs at every pointer target and root, and turns
// every pointer into a link between structs (target index + field offset), so that structs can be
// copied between archives and moved freely; `Archive::write` lays them out again, keeping each
// struct's position modulo 32. Both are pure functions on byte buffers; neither keeps a pointer
// to its input. On a file of tens of megabytes their passes are cut into parts that run side by
// side on the archive pool (hsd/parts.h); the result is the same. The large arrays of a parse, a
// write and an archive that goes away stay with the process for a later parse or write
// (hsd/kept_buffers.h), which the results never depend on.
//
// Invariants of a parsed archive that `write` relies on (code that edits an archive keeps them):
// every struct's bytes lie inside the archive's `bytes`, every pointer and location field lies
// wholly inside its struct, and every target is a valid struct index.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hsd/archive_error.h"
#include "hsd/large_vector.h"

namespace hsd {

struct StructPointer {
    std::uint64_t target;  // struct index
    std::uint32_t field;   // byte offset of the 4-byte field inside the struct that holds it
};

struct ArchiveStruct {
    // Its bytes are `size` bytes at `bytes_at` of the archive's `bytes`: one buffer for all
    // structs, so that a parse allocates once rather than once per struct. Pointer fields and
    // external-reference locations are zero there; `write` fills them in.
    std::uint64_t bytes_at = 0;
    std::uint32_t size = 0;
    std::uint32_t align = 0;   // data offset it was read at, modulo 32
    std::uint32_t offset = 0;  // data offset it was read at (in the disc file, for linked copies)
    // Its pointers: `pointer_count` entries at `pointers_at` of the archive's `pointers`, followed
    // by room for `pointer_room - pointer_count` more. Read them with `Archive::pointers_of`.
    std::uint32_t pointer_count = 0;
    std::uint32_t pointer_room = 0;
    std::uint64_t pointers_at = 0;
};

struct RootSymbol {
    std::string name;
    std::uint64_t target;
};

struct ReferenceLocation {
    std::uint64_t struct_index;
    std::uint32_t field;
};

struct ExternalReference {
    std::string name;
    std::vector<ReferenceLocation> locations;  // in chain order
};

struct Archive {
    // The three arrays are mapped on their own from 256 KiB on (hsd/large_vector.h).
    LargeVector<ArchiveStruct> structs;  // in ascending order of their data offset when parsed
    // The structs' bytes (see ArchiveStruct). Bytes no struct views any more stay until the archive
    // goes; a parsed archive's are its data section.
    LargeVector<std::uint8_t> bytes;
    // The structs' pointer lists (see ArchiveStruct), one array for all of them: a parse fills it
    // at its final size instead of allocating a list per struct. Entries no struct views any more
    // stay until the archive goes.
    LargeVector<StructPointer> pointers;
    std::vector<RootSymbol> roots;
    std::vector<ExternalReference> references;
    // The string table as read, so that an unchanged archive is written byte for byte; absent:
    // `write` builds a new one.
    std::optional<std::vector<std::uint8_t>> strings;
    std::vector<std::uint32_t> root_name_offsets;
    std::vector<std::uint32_t> reference_name_offsets;
    std::array<std::uint8_t, 8> header_tail{};   // file offset 0x18, carried verbatim
    std::array<std::uint8_t, 4> header_word5{};  // file offset 0x14, carried verbatim

    Archive() = default;
    Archive(const Archive&) = default;
    Archive(Archive&&) noexcept = default;
    Archive& operator=(const Archive&) = default;
    Archive& operator=(Archive&&) noexcept = default;
    // Its large arrays stay with the process for a later parse (hsd/kept_buffers.h).
    ~Archive();

    [[nodiscard]] static ArchiveResult<Archive> parse(std::span<const std::uint8_t> bytes);
    // The same over a file read into memory for the parse: its storage becomes the archive's
    // `bytes` (the data section moved to its start) rather than a second copy, and is kept with
    // the archive's other arrays when the parse fails.
    [[nodiscard]] static ArchiveResult<Archive> parse(LargeVector<std::uint8_t>&& file);

    // Fails with NoLocations for a reference without locations, and with TooLarge when the file
    // would be larger than `size_limit` (the format's 32-bit size fields; tests pass less).
    [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> write(std::uint64_t size_limit = kMaxFileSize) const;
    // The same, written into memory that `allocate` hands out (called once, with the file's size,
    // and only when the archive can be written), so that a caller that keeps the file in a buffer
    // of its own needs no second copy. The span is that memory.
    [[nodiscard]] ArchiveResult<std::span<std::uint8_t>> write_to(
        const std::function<std::uint8_t*(std::size_t)>& allocate, std::uint64_t size_limit = kMaxFileSize) const;

    // The bytes of struct `index`.
    [[nodiscard]] std::span<const std::uint8_t> struct_bytes(std::uint64_t index) const;
    // The pointers of struct `index`, in list order (for a parsed archive: relocation-table order).
    // Valid until the next change of any struct's pointers.
    [[nodiscard]] std::span<const StructPointer> pointers_of(std::uint64_t index) const;
    // Appends a struct with a copy of `bytes` (which may lie in this archive's own `bytes`) and of
    // `pointers` (which may lie in this archive's own `pointers`); its index.
    std::uint64_t add_struct(std::span<const std::uint8_t> bytes, std::span<const StructPointer> pointers,
                             std::uint32_t align, std::uint32_t offset);
    // Appends one pointer to struct `index`'s list; amortized constant time, whichever struct grew last.
    void add_pointer(std::uint64_t index, StructPointer pointer);
    // Replaces struct `index`'s pointer list with a copy of `pointers` (which may lie in this
    // archive's own `pointers`).
    void set_pointers(std::uint64_t index, std::span<const StructPointer> pointers);
    // Gives struct `index` a copy of `bytes` (which may lie in this archive's own `bytes`).
    void set_struct_bytes(std::uint64_t index, std::span<const std::uint8_t> bytes);

    static constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFF;
};

// Big-endian helpers shared by the archive code.
[[nodiscard]] inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The name at `offset` of a string table: up to the first 0x00 or the end of the table, invalid
// UTF-8 replaced by U+FFFD. An offset past the end fails with Truncated; the end itself gives "".
[[nodiscard]] ArchiveResult<std::string> read_archive_name(std::span<const std::uint8_t> table, std::uint32_t offset);

// Where `write` places a struct with `align` when the data written so far ends at `end`: the first
// offset at or after `end` that is congruent to `align` modulo 32.
[[nodiscard]] inline std::uint64_t placement_after(std::uint64_t end, std::uint32_t align) {
    return end + ((align - end) & 31u);
}

}  // namespace hsd
