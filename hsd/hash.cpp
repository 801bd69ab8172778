#include "hsd/hash.h"

#include <algorithm>

namespace hsd {
namespace {

Digest hash_with(Sha1& sha, std::span<const std::uint8_t> bytes, std::span<const ChildDigest> children) {
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    sha.reset();
    sha.update(bytes.first(n));
    for (const ChildDigest& child : children) {
        std::uint8_t field[4];
        store_be32(field, child.field);
        sha.update(field);
        sha.update(child.digest);
    }
    return sha.finish();
}

bool is_cut(std::span<const std::uint32_t> cut, std::uint32_t field) {
    return std::find(cut.begin(), cut.end(), field) != cut.end();
}

void sort_by_field(std::vector<StructPointer>& pointers) {
    const auto by_field = [](const StructPointer& a, const StructPointer& b) { return a.field < b.field; };
    // Most structs list their pointers in field order already; stable_sort would still allocate.
    if (!std::is_sorted(pointers.begin(), pointers.end(), by_field))
        std::stable_sort(pointers.begin(), pointers.end(), by_field);
}

}  // namespace

const Digest& CYCLE_DIGEST() {
    static const Digest digest = [] {
        const std::uint8_t text[] = {'c', 'y', 'c', 'l', 'e'};
        return Sha1::of(text);
    }();
    return digest;
}

Digest hash_struct_bytes(std::span<const std::uint8_t> bytes, std::span<const ChildDigest> children) {
    Sha1 sha;
    return hash_with(sha, bytes, children);
}

StructHasher::StructHasher(const Archive& archive, Memo memo) : archive_(archive), is_dense_(memo == Memo::Dense) {
    if (is_dense_) dense_.resize(archive.structs.size());
}

StructHasher::StructHasher(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut)
    : StructHasher(archive, Memo::Sparse) {
    cut_index_ = index;
    cut_.assign(cut.begin(), cut.end());
}

StructHasher::Slot& StructHasher::slot(std::uint64_t index) { return is_dense_ ? dense_[index] : sparse_[index]; }

void StructHasher::sorted_pointers(std::uint64_t index, std::vector<StructPointer>& pointers) const {
    const auto& all = archive_.structs[index].pointers;
    pointers.clear();
    if (cut_index_ == index) {
        std::copy_if(all.begin(), all.end(), std::back_inserter(pointers),
                     [&](const StructPointer& p) { return !is_cut(cut_, p.field); });
    } else {
        pointers.assign(all.begin(), all.end());
    }
    sort_by_field(pointers);
}

Digest StructHasher::hash(std::uint64_t index) {
    {
        Slot& s = slot(index);
        if (s.done) return s.digest;
        if (s.visiting) return CYCLE_DIGEST();
    }
    // frames_[0, depth) is the current chain; a frame's children are hashed in field order. The
    // frames past `depth` keep their vectors' capacity for the next walk.
    std::size_t depth = 0;
    const auto enter = [&](std::uint64_t i) {
        slot(i).visiting = 1;
        if (depth == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth++];
        frame.index = i;
        sorted_pointers(i, frame.pointers);
        frame.children.clear();
        work_ += 1 + frame.pointers.size();
    };
    enter(index);
    Digest result{};
    while (depth > 0) {
        Frame& top = frames_[depth - 1];
        if (top.children.size() < top.pointers.size()) {
            const StructPointer& p = top.pointers[top.children.size()];
            const Slot& child = slot(p.target);
            if (child.done) {
                top.children.push_back(ChildDigest{p.field, child.digest});
            } else if (child.visiting) {
                top.children.push_back(ChildDigest{p.field, CYCLE_DIGEST()});
            } else {
                enter(p.target);
            }
            continue;
        }
        const Digest digest = hash_with(sha_, archive_.structs[top.index].bytes, top.children);
        Slot& done = slot(top.index);
        done.visiting = 0;
        done.done = 1;
        done.digest = digest;
        if (--depth == 0) {
            result = digest;
        } else {
            Frame& parent = frames_[depth - 1];
            parent.children.push_back(ChildDigest{parent.pointers[parent.children.size()].field, digest});
        }
    }
    return result;
}

Digest structural_hash(const Archive& archive, std::uint64_t index) { return StructHasher(archive).hash(index); }

std::string subtree_hash_text(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut) {
    const Digest digest = cut.empty() ? structural_hash(archive, index) : StructHasher(archive, index, cut).hash(index);
    return digest_hex(digest, 4);
}

Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                  std::span<const Digest> table) {
    Sha1 sha;
    return cut_digest(archive, index, cut, table, sha);
}

Digest cut_digest(const Archive& archive, std::uint64_t index, std::span<const std::uint32_t> cut,
                  std::span<const Digest> table, Sha1& sha) {
    std::vector<StructPointer> pointers;
    for (const StructPointer& p : archive.structs[index].pointers)
        if (!is_cut(cut, p.field)) pointers.push_back(p);
    sort_by_field(pointers);
    std::vector<ChildDigest> children;
    children.reserve(pointers.size());
    for (const StructPointer& p : pointers) children.push_back(ChildDigest{p.field, table[p.target]});
    return hash_with(sha, archive.structs[index].bytes, children);
}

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
