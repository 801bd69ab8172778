/*
 * Serves the embedded page files by exact path. The constructor maps each packed path to its
 * position once, and get decompresses that entry's brotli stream on every call. script_hashes
 * joins the list shared by all documents with the requested document's own.
 */
#include "launcher/config/asset_table.h"

#include <brotli/decode.h>

namespace launcher {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::string out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buffer[64 * 1024];
    // The decoder runs until it stops asking for more room, and each pass fills at most the 64 KiB
    // buffer. So 150 KiB of output takes three passes (64, 64, 22).
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // A truncated stream stops while still needing input, and a stream followed by extra bytes
    // succeeds with input left over; both give none.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

AssetTable::AssetTable(const EmbeddedAssets& data) : data_(data) {
    // emplace keeps the first position for a path that occurs twice. The keys are views into the
    // packed data, so that data must outlive the table.
    for (std::size_t i = 0; i < data_.assets.size(); ++i) index_.emplace(data_.assets[i].path, i);
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    // Nothing is cached: each call decodes the stream again.
    return brotli_decompress(data_.assets[it->second].stream);
}

std::vector<std::string> AssetTable::script_hashes(std::string_view path) const {
    std::vector<std::string> out(data_.script_hashes.begin(), data_.script_hashes.end());
    for (const auto& document : data_.documents)
        if (document.path == path) out.insert(out.end(), document.script_hashes.begin(), document.script_hashes.end());
    return out;
}

}  // namespace launcher
