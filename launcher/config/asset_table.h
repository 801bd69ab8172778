#pragma once
// AssetTable: the page's files built into the program, each one brotli stream, with the script
// hash sources that the shell adds to the page's security policy. Read-only; safe to use from
// any thread. The data comes from the generated source that launcher_asset_packer writes.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/shell/assets.h"

namespace launcher {

struct PackedAsset {
    std::string_view path;                   // "/index.html"
    std::span<const unsigned char> stream;  // brotli
};

struct PackedDocument {
    std::string_view path;
    std::span<const std::string_view> script_hashes;  // its inline scripts
};

struct EmbeddedAssets {
    std::span<const PackedAsset> assets;
    std::span<const std::string_view> script_hashes;  // for every HTML document
    std::span<const PackedDocument> documents;
    std::string_view source_folder;  // the page build the table was packed from
};

// The generated table of this build.
[[nodiscard]] const EmbeddedAssets& embedded_asset_data();

class AssetTable final : public shell::AssetSource {
public:
    // Builds the lookup structures over `data`, which must outlive the table.
    explicit AssetTable(const EmbeddedAssets& data);

    // The file bytes of exactly `path` (case-sensitive), decompressed; none when absent or
    // when its stream does not decode.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const override;
    // The list for every document, then the document's own list.
    [[nodiscard]] std::vector<std::string> script_hashes(std::string_view path) const override;

    [[nodiscard]] std::span<const PackedAsset> entries() const { return data_.assets; }
    [[nodiscard]] const EmbeddedAssets& data() const { return data_; }

private:
    const EmbeddedAssets& data_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The brotli stream decoded; none when it is not a complete, valid stream.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace launcher
