#pragma once
// Structural hash of archive structs: SHA-1 over a struct's own bytes (trailing zeros trimmed)
// followed by, for each pointer in field order, the field offset (4 bytes, big-endian) and the
// target's digest. Offsets never enter it, so a struct hashes the same wherever it lies.
//
// A pointer back into the chain being hashed contributes CYCLE_DIGEST instead of recursing; a
// cycle member's digest therefore depends on where the walk entered the cycle, and a hasher
// keeps whatever it computed first. The walk uses an explicit stack: depth comes from the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hsd/archive.h"
#include "hsd/sha1.h"

namespace hsd {

// SHA-1 of the five bytes "cycle".
[[nodiscard]] const Digest& CYCLE_DIGEST();

struct ChildDigest {
    std::uint32_t field;
    Digest digest;
};

[[nodiscard]] Digest hash_struct_bytes(std::span<const std::uint8_t> bytes, std::span<const ChildDigest> children);

// Memoizing hasher bound to one archive (read only, must outlive the hasher).
class StructHasher {
public:
    // Dense: memo slots for every struct, for hashing most of an archive. Sparse: slots only for
    // the structs reached, for one subtree of a large archive.
    enum class Memo { Dense, Sparse };

    explicit StructHasher(const Archive& archive, Memo memo = Memo::Sparse);
    // Hashes as if struct `index` had no pointers at the fields in `cut` (the archive is not copied).
    StructHasher(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut);

    [[nodiscard]] Digest hash(std::uint64_t index);

    // Structs hashed and pointers followed so far by this hasher, plus one per kBytesPerWorkUnit
    // bytes hashed: what its walks cost.
    [[nodiscard]] std::uint64_t work() const { return work_; }

private:
    struct Slot {
        std::uint8_t done = 0;
        std::uint8_t visiting = 0;
        Digest digest{};
    };
    // A struct on the chain being hashed and its pointers in field order, [begin, end) of the
    // archive's `pointers` when its own list is in field order already, else of `sorted_`; `next`
    // is the next to walk.
    struct Frame {
        std::uint64_t index = 0;
        bool own = true;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t next = 0;
    };
    Slot& slot(std::uint64_t index);
    // Puts struct `index` on the chain.
    void enter(std::uint64_t index);
    [[nodiscard]] const StructPointer& pointer(const Frame& frame, std::size_t k) const;
    Digest finish(const Frame& frame);

    const Archive& archive_;
    std::vector<Slot> dense_;
    std::unordered_map<std::uint64_t, Slot> sparse_;
    bool is_dense_;
    std::optional<std::uint64_t> cut_index_;
    std::vector<std::uint32_t> cut_;
    // The explicit stack of `hash`, kept between calls. A frame needs no list of its children's
    // digests: when it is done, every child it walked is done or still on the chain.
    std::vector<Frame> frames_;
    std::vector<StructPointer> sorted_;  // pointer lists put in field order, stacked
    Sha1 sha_;
    std::uint64_t work_ = 0;
};

[[nodiscard]] Digest structural_hash(const Archive& archive, std::uint64_t index);

// First 8 lowercase hex digits of the digest of `index`, its pointers at `cut` left out.
[[nodiscard]] std::string subtree_hash_text(const Archive& archive, std::uint64_t index,
                                            std::span<const std::uint32_t> cut);

// The digest of `index` without its pointers at `cut`, its children's digests taken from `table`
// (one per struct).
[[nodiscard]] Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                                std::span<const Digest> table);
// The same with the caller's SHA-1 context, for a loop over many structs.
[[nodiscard]] Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                                std::span<const Digest> table, Sha1& sha);

// Lowercase hex of the first `bytes` bytes.
[[nodiscard]] std::string digest_hex(const Digest& digest, std::size_t bytes = 20);

}  // namespace hsd
