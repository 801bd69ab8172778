/*
 * Computes a structural digest for each archive struct. The input is SHA-1 over the struct's own
 * bytes with trailing zeros trimmed, then one 24-byte record per pointer in field order.
 * StructHasher walks children before their parent on an explicit stack of frames. Its memo slots,
 * a vector or a map, mark each struct as visiting or done, and a child still on the chain
 * contributes CYCLE_DIGEST. A cut list drops pointers by field: StructHasher applies it to one
 * struct during a full walk, while cut_digest applies it with no walk, reading the children's
 * digests from a caller's table.
 */
#include "hsd/hash.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace hsd {
namespace {

// `children`: the hash input of the children, 24 bytes each (field big-endian, digest).
Digest hash_with(Sha1& sha, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> children) {
    // Trailing zero bytes are trimmed before hashing, so {1,2,0,0} hashes as {1,2} and an all-zero
    // struct hashes as empty input.
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    // The reset is needed because `sha` may be a caller's context reused across many structs in a
    // loop.
    sha.reset();
    sha.update(bytes.first(n));
    sha.update(children);
    return sha.finish();
}

// Each record is 4 bytes of big-endian field plus the 20-byte SHA-1 digest.
constexpr std::size_t kChildInput = 24;
// A struct's last partial block of bytes and the input of up to eight children.
constexpr std::size_t kGathered = 64 + 8 * kChildInput;

// Grows `children` by one 24-byte record: the field at `at`, the digest at `at + 4`.
void append_child(std::vector<std::uint8_t>& children, std::uint32_t field, const Digest& digest) {
    const std::size_t at = children.size();
    children.resize(at + kChildInput);
    store_be32(children.data() + at, field);
    std::copy(digest.begin(), digest.end(), children.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// A linear scan, so each pointer tested costs one pass over the cut list.
bool is_cut(std::span<const std::uint32_t> cut, std::uint32_t field) {
    return std::find(cut.begin(), cut.end(), field) != cut.end();
}

// The stable sort keeps pointers that share a field in their listed order.
template <class It>
void sort_by_field(It begin, It end) {
    const auto by_field = [](const StructPointer& a, const StructPointer& b) { return a.field < b.field; };
    // Most structs list their pointers in field order already; stable_sort would still allocate.
    if (!std::is_sorted(begin, end, by_field)) std::stable_sort(begin, end, by_field);
}

}  // namespace

// The function-local static is built once, on first call, and every later call returns the same
// object.
const Digest& CYCLE_DIGEST() {
    static const Digest digest = [] {
        const std::uint8_t text[] = {'c', 'y', 'c', 'l', 'e'};
        return Sha1::of(text);
    }();
    return digest;
}

// `children` are hashed in the order given, not sorted, so the caller must pass them in field
// order to match `structural_hash`.
Digest hash_struct_bytes(std::span<const std::uint8_t> bytes, std::span<const ChildDigest> children) {
    std::vector<std::uint8_t> input;
    input.reserve(kChildInput * children.size());
    for (const ChildDigest& child : children) append_child(input, child.field, child.digest);
    Sha1 sha;
    return hash_with(sha, bytes, input);
}

// A dense memo is sized to the struct count so `slot` indexes it directly. A sparse memo gains a
// slot on first lookup.
StructHasher::StructHasher(const Archive& archive, Memo memo) : archive_(archive), is_dense_(memo == Memo::Dense) {
    if (is_dense_) dense_.resize(archive.structs.size());
}

// The cut applies only to struct `index`. Other structs reached in the walk keep all their
// pointers, even at the same fields.
StructHasher::StructHasher(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut)
    : StructHasher(archive, Memo::Sparse) {
    cut_index_ = index;
    cut_.assign(cut.begin(), cut.end());
}

// In sparse mode `operator[]` inserts a zeroed slot (not done, not visiting) for an unseen index.
StructHasher::Slot& StructHasher::slot(std::uint64_t index) { return is_dense_ ? dense_[index] : sparse_[index]; }

void StructHasher::enter(std::uint64_t index) {
    // The struct is marked visiting before its children are walked, so any pointer back to it
    // finds it on the chain.
    slot(index).visiting = 1;
    const auto all = archive_.pointers_of(index);
    const auto by_field = [](const StructPointer& a, const StructPointer& b) { return a.field < b.field; };
    // Filled in place: a frame built elsewhere and copied in costs a stall on every struct.
    Frame& frame = frames_.emplace_back();
    frame.index = index;
    // When there is no cut for this struct and its list is already in field order, the frame
    // points into the archive's own `pointers` and nothing is copied.
    if (cut_index_ != index && std::is_sorted(all.begin(), all.end(), by_field)) {
        frame.own = true;
        frame.begin = frame.next = archive_.structs[index].pointers_at;
        frame.end = frame.begin + all.size();
    } else {
        // The copy goes on top of `sorted_`. Frames form a stack, so this region is always the
        // last one until the frame is popped.
        const std::size_t begin = sorted_.size();
        if (cut_index_ == index) {
            std::copy_if(all.begin(), all.end(), std::back_inserter(sorted_),
                         [&](const StructPointer& p) { return !is_cut(cut_, p.field); });
        } else {
            sorted_.insert(sorted_.end(), all.begin(), all.end());
        }
        sort_by_field(sorted_.begin() + static_cast<std::ptrdiff_t>(begin), sorted_.end());
        frame.own = false;
        frame.begin = frame.next = begin;
        frame.end = sorted_.size();
    }
    // Only pointers kept after the cut are counted toward the work total.
    work_ += 1 + (frame.end - frame.begin) + archive_.structs[index].size / kBytesPerWorkUnit;
}

// `k` indexes `archive_.pointers` for own frames and `sorted_` otherwise.
const StructPointer& StructHasher::pointer(const Frame& frame, std::size_t k) const {
    return frame.own ? archive_.pointers[k] : sorted_[k];
}

// For n = 100, `whole` is 64 and 36 bytes start the batch. Nine children bring it to 252 bytes,
// and a tenth would exceed 256, so the batch is flushed first.
Digest StructHasher::finish(const Frame& frame) {
    const std::span<const std::uint8_t> bytes = archive_.struct_bytes(frame.index);
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    // The whole blocks of its bytes go to SHA-1 from where they lie; the rest and the children's
    // input are gathered in batches, and the last batch ends the digest together with the padding
    // in one pass through the block function.
    const std::size_t whole = n / 64 * 64;
    sha_.reset();
    sha_.update(bytes.first(whole));
    std::array<std::uint8_t, kGathered + Sha1::kPaddingRoom> gathered;
    std::size_t used = n - whole;
    if (used > 0) std::memcpy(gathered.data(), bytes.data() + whole, used);
    for (std::size_t k = frame.begin; k < frame.end; ++k) {
        // A batch is flushed only when the next 24-byte record would overflow it. The final batch
        // is always left for `finish_gathered`.
        if (used + kChildInput > kGathered) {
            sha_.update(std::span(gathered).first(used));
            used = 0;
        }
        const StructPointer& p = pointer(frame, k);
        const Slot& child = slot(p.target);
        const Digest& digest = child.done ? child.digest : CYCLE_DIGEST();  // else still on the chain
        store_be32(gathered.data() + used, p.field);
        std::memcpy(gathered.data() + used + 4, digest.data(), digest.size());
        used += kChildInput;
    }
    // The array is sized kGathered plus Sha1::kPaddingRoom, so even a full batch leaves that room
    // spare for the finishing pass.
    return sha_.finish_gathered(gathered, used);
}

Digest StructHasher::hash(std::uint64_t index) {
    {
        Slot& s = slot(index);
        if (s.done) return s.digest;
        if (s.visiting) return CYCLE_DIGEST();
    }
    // Clearing here drops any stack state left behind, so every call starts from an empty chain.
    frames_.clear();
    sorted_.clear();
    enter(index);
    Digest result{};
    // Each iteration either advances the top frame by one pointer, possibly pushing that child, or
    // finishes the top frame.
    while (!frames_.empty()) {
        Frame& top = frames_.back();
        if (top.next < top.end) {
            const std::uint64_t target = pointer(top, top.next).target;
            // `next` is advanced before `enter`, because `enter` may reallocate `frames_` and
            // leave `top` dangling. The loop then re-reads `back()`.
            ++top.next;
            const Slot& child = slot(target);
            // Done children are skipped and their memoized digest is read in `finish`. Children
            // that are visiting later contribute CYCLE_DIGEST.
            if (!child.done && !child.visiting) enter(target);  // may move `top`
            continue;
        }
        const Digest digest = finish(top);
        Slot& done = slot(top.index);
        done.visiting = 0;
        done.done = 1;
        done.digest = digest;
        // Truncating to `begin` releases this frame's region of `sorted_`, which is its top.
        if (!top.own) sorted_.resize(top.begin);
        frames_.pop_back();
        // The root is the last frame popped, so its digest is the result.
        if (frames_.empty()) result = digest;
    }
    return result;
}

// Each call uses a fresh sparse hasher, so no memo carries over and a cycle member's digest
// depends on where this call entered.
Digest structural_hash(const Archive& archive, std::uint64_t index) { return StructHasher(archive).hash(index); }

std::string subtree_hash_text(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut) {
    // The text is 4 digest bytes, or 8 hex digits.
    const Digest digest = cut.empty() ? structural_hash(archive, index) : StructHasher(archive, index, cut).hash(index);
    return digest_hex(digest, 4);
}

Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                  std::span<const Digest> table) {
    Sha1 sha;
    return cut_digest(archive, index, cut, table, sha);
}

// No walk is done. `table` must hold a digest for every target kept after the cut, and each
// child's digest is taken from there as is.
Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                  std::span<const Digest> table, Sha1& sha) {
    std::vector<StructPointer> pointers;
    for (const StructPointer& p : archive.pointers_of(index))
        if (!is_cut(cut, p.field)) pointers.push_back(p);
    sort_by_field(pointers.begin(), pointers.end());
    std::vector<std::uint8_t> children;
    children.reserve(kChildInput * pointers.size());
    for (const StructPointer& p : pointers) append_child(children, p.field, table[p.target]);
    return hash_with(sha, archive.struct_bytes(index), children);
}

// `bytes` is clamped to the digest length. Each byte becomes two digits, high nibble first, so
// 0xa7 gives "a7".
std::string digest_hex(const Digest& digest, std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes);
    for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 15]);
    }
    return text;
}

}  // namespace hsd
