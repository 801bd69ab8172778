#pragma once
// Test-side assembly of HSD archive files, written independently of Archive::write: tests lay out
// the data section themselves and this puts the header and the tables around it, in the order the
// test gives them (relocations are not sorted). Header words can be overridden to craft broken
// files.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace hsd::testing {

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void set_be32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out.at(at) = static_cast<std::uint8_t>(v >> 24);
    out.at(at + 1) = static_cast<std::uint8_t>(v >> 16);
    out.at(at + 2) = static_cast<std::uint8_t>(v >> 8);
    out.at(at + 3) = static_cast<std::uint8_t>(v);
}

class ArchiveBuilder {
public:
    std::vector<std::uint8_t> data;  // the data section, edited freely by tests
    std::vector<std::uint32_t> relocations;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> roots;       // (data offset, name offset)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> references;  // (first location, name offset)
    std::vector<std::uint8_t> strings;
    std::array<std::uint8_t, 4> word5{0xAA, 0xBB, 0xCC, 0xDD};
    std::array<std::uint8_t, 8> tail{1, 2, 3, 4, 5, 6, 7, 8};
    std::optional<std::uint32_t> file_size_override;
    std::optional<std::uint32_t> data_size_override;

    // Appends `bytes` at the next multiple of `align` (zero padding); returns its data offset.
    std::uint32_t add(const std::vector<std::uint8_t>& bytes, std::uint32_t align = 4) {
        while (data.size() % align != 0) data.push_back(0);
        const auto at = static_cast<std::uint32_t>(data.size());
        data.insert(data.end(), bytes.begin(), bytes.end());
        return at;
    }
    std::uint32_t add_zeros(std::size_t n, std::uint32_t align = 4) { return add(std::vector<std::uint8_t>(n, 0), align); }

    // The field at data offset `field` points at data offset `target`.
    void pointer(std::uint32_t field, std::uint32_t target) {
        set_be32(data, field, target);
        relocations.push_back(field);
    }

    std::uint32_t name(const std::string& text) {
        const auto at = static_cast<std::uint32_t>(strings.size());
        strings.insert(strings.end(), text.begin(), text.end());
        strings.push_back(0);
        return at;
    }

    void root(std::uint32_t offset, const std::string& text) { roots.emplace_back(offset, name(text)); }

    // A reference whose chain runs through `locations` in order.
    void reference(const std::string& text, const std::vector<std::uint32_t>& locations) {
        for (std::size_t i = 0; i < locations.size(); ++i)
            set_be32(data, locations[i], i + 1 < locations.size() ? locations[i + 1] : 0xFFFFFFFF);
        references.emplace_back(locations.at(0), name(text));
    }

    [[nodiscard]] std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> out;
        put_be32(out, 0);  // file size, set below
        put_be32(out, data_size_override.value_or(static_cast<std::uint32_t>(data.size())));
        put_be32(out, static_cast<std::uint32_t>(relocations.size()));
        put_be32(out, static_cast<std::uint32_t>(roots.size()));
        put_be32(out, static_cast<std::uint32_t>(references.size()));
        out.insert(out.end(), word5.begin(), word5.end());
        out.insert(out.end(), tail.begin(), tail.end());
        out.insert(out.end(), data.begin(), data.end());
        for (const std::uint32_t r : relocations) put_be32(out, r);
        for (const auto& [offset, name_offset] : roots) {
            put_be32(out, offset);
            put_be32(out, name_offset);
        }
        for (const auto& [first, name_offset] : references) {
            put_be32(out, first);
            put_be32(out, name_offset);
        }
        out.insert(out.end(), strings.begin(), strings.end());
        set_be32(out, 0, file_size_override.value_or(static_cast<std::uint32_t>(out.size())));
        return out;
    }
};

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline std::vector<std::uint8_t> bytes_in(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// `count` structs of 100 bytes, each pointing at the next, their other bytes varied; the root "all"
// at the first and "third" a third of the way in; a reference to each of `links` at field 4 of the
// first structs, one struct each (`count` must be at least their number). A link to "all" copies
// the whole file.
inline std::vector<std::uint8_t> chain_of_structs(std::size_t count, const std::vector<std::string>& links) {
    constexpr std::size_t kSize = 100;
    ArchiveBuilder b;
    b.data.resize(count * kSize);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::uint32_t>(i * kSize);
        for (std::size_t k = 8; k < kSize; ++k) b.data[at + k] = static_cast<std::uint8_t>(i * 31 + k);
        if (i + 1 < count) b.pointer(at, at + static_cast<std::uint32_t>(kSize));
    }
    b.root(0, "all");
    b.root(static_cast<std::uint32_t>(count / 3 * kSize), "third");
    for (std::size_t i = 0; i < links.size(); ++i) b.reference(links[i], {static_cast<std::uint32_t>(i * kSize + 4)});
    return b.build();
}

// The same with a reference to `link` at the first struct when one is given.
inline std::vector<std::uint8_t> chain_of_structs(std::size_t count, const std::string& link = {}) {
    return chain_of_structs(count, link.empty() ? std::vector<std::string>{} : std::vector<std::string>{link});
}

}  // namespace hsd::testing
