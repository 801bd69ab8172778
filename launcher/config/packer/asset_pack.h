#pragma once
// Build-time packing of the page's build output into the program's asset table: every file
// becomes one brotli stream, and the script hash sources of the page's security policy are
// computed from the files the HTML documents load. Used by the launcher_asset_packer program.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace launcher::assets {

struct PackedFile {
    std::string path;    // on the page origin, beginning with "/"
    std::string stream;  // brotli (RFC 7932) of the file's bytes
    std::size_t size = 0;
};

struct PackedTable {
    std::vector<PackedFile> files;                    // sorted by path
    std::vector<std::string> script_hashes;           // for every HTML document
    std::vector<std::pair<std::string, std::vector<std::string>>> document_hashes;  // inline scripts
};

// Brotli at the highest quality.
[[nodiscard]] std::string brotli_compress(std::string_view bytes);
// "'sha256-<standard Base64 of SHA-256(bytes)>'".
[[nodiscard]] std::string sha256_source(std::string_view bytes);

// The `src` of every <script> element of an HTML text, in document order, and the contents of
// the inline ones (without src).
[[nodiscard]] std::vector<std::string> script_sources(std::string_view html);
[[nodiscard]] std::vector<std::string> inline_scripts(std::string_view html);

// Packs every regular file below `folder`. The scripts that the HTML documents load from the
// table (absolute paths) give the list for every document; each document's inline scripts give
// its own list.
[[nodiscard]] common::Result<PackedTable> pack_folder(const std::filesystem::path& folder);

// The C++ source of the table (defines launcher::embedded_asset_data()).
[[nodiscard]] std::string table_source(const PackedTable& table, std::string_view source_folder);

}  // namespace launcher::assets
