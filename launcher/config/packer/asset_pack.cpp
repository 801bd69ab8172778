#include "launcher/config/packer/asset_pack.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace launcher::assets {

namespace {

common::Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(common::Error(fmt::format("cannot read {}", path.string())));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// One <script ...>...</script> element of an HTML text.
struct ScriptElement {
    std::string_view attributes;
    std::string_view content;
};

std::vector<ScriptElement> script_elements(std::string_view html) {
    std::vector<ScriptElement> out;
    const std::string folded = lower(html);
    std::size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        const std::size_t open_end = folded.find('>', at);
        if (open_end == std::string::npos) break;
        const std::size_t close = folded.find("</script", open_end);
        const std::size_t content_end = close == std::string::npos ? html.size() : close;
        out.push_back({html.substr(at + 7, open_end - at - 7), html.substr(open_end + 1, content_end - open_end - 1)});
        at = content_end;
    }
    return out;
}

// The value of attribute `name` (quoted or bare), if present.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    const std::string folded = lower(attributes);
    std::size_t at = 0;
    while ((at = folded.find(name, at)) != std::string::npos) {
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(folded[at - 1]));
        std::size_t p = at + name.size();
        while (p < folded.size() && std::isspace(static_cast<unsigned char>(folded[p]))) ++p;
        if (!starts || p >= folded.size() || folded[p] != '=') {
            at += name.size();
            continue;
        }
        ++p;
        while (p < folded.size() && std::isspace(static_cast<unsigned char>(folded[p]))) ++p;
        if (p < attributes.size() && (attributes[p] == '"' || attributes[p] == '\'')) {
            const std::size_t end = attributes.find(attributes[p], p + 1);
            return std::string(attributes.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
        }
        std::size_t end = p;
        while (end < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[end])))
            ++end;
        return std::string(attributes.substr(p, end - p));
    }
    return std::nullopt;
}

}  // namespace

std::string brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(bytes.size() + 1024);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> script_sources(std::string_view html) {
    std::vector<std::string> out;
    for (const auto& element : script_elements(html))
        if (auto src = attribute(element.attributes, "src")) out.push_back(*src);
    return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    for (const auto& element : script_elements(html))
        if (!attribute(element.attributes, "src")) out.emplace_back(element.content);
    return out;
}

common::Result<PackedTable> pack_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(common::Error(fmt::format("{} is not a folder", folder.string())));
    PackedTable table;
    std::vector<std::pair<std::string, std::string>> files;  // path, bytes
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        auto bytes = read_file(it->path());
        if (!bytes) return std::unexpected(bytes.error());
        files.emplace_back("/" + std::filesystem::relative(it->path(), folder).generic_string(), std::move(*bytes));
    }
    if (ec) return std::unexpected(common::Error::from_errno(ec.value()));
    std::sort(files.begin(), files.end());

    auto find = [&](std::string_view path) -> const std::string* {
        auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const auto& f, std::string_view p) { return f.first < p; });
        return it != files.end() && it->first == path ? &it->second : nullptr;
    };
    for (const auto& [path, bytes] : files) {
        if (!path.ends_with(".html")) continue;
        for (const auto& src : script_sources(bytes)) {
            const std::string key = src.substr(0, src.find_first_of("?#"));
            const std::string* script = key.starts_with('/') ? find(key) : nullptr;
            if (!script) continue;  // loaded from elsewhere: not ours to vouch for
            auto hash = sha256_source(*script);
            if (std::find(table.script_hashes.begin(), table.script_hashes.end(), hash) == table.script_hashes.end())
                table.script_hashes.push_back(std::move(hash));
        }
        std::vector<std::string> own;
        for (const auto& code : inline_scripts(bytes))
            if (!code.empty()) own.push_back(sha256_source(code));
        table.document_hashes.emplace_back(path, std::move(own));
    }
    for (auto& [path, bytes] : files) {
        auto stream = brotli_compress(bytes);
        if (stream.empty() && !bytes.empty())
            return std::unexpected(common::Error(fmt::format("cannot compress {}", path)));
        table.files.push_back({path, std::move(stream), bytes.size()});
    }
    return table;
}

namespace {

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hash_array(std::string_view name, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return "";
    std::string out = fmt::format("const std::string_view {}[] = {{", name);
    for (const auto& h : hashes) out += cpp_string(h) + ", ";
    return out + "};\n";
}

std::string hash_span(std::string_view name, const std::vector<std::string>& hashes) {
    return hashes.empty() ? "std::span<const std::string_view>{}" : fmt::format("std::span<const std::string_view>({})", name);
}

}  // namespace

std::string table_source(const PackedTable& table, std::string_view source_folder) {
    std::string out;
    out += "// Generated by launcher_asset_packer from the page's build output. Do not edit.\n";
    out += "#include \"launcher/config/asset_table.h\"\n\nnamespace launcher {\nnamespace {\n\n";
    for (std::size_t i = 0; i < table.files.size(); ++i) {
        const auto& stream = table.files[i].stream;
        out += fmt::format("// {} ({} bytes)\nconst unsigned char stream_{}[{}] = {{", table.files[i].path,
                           table.files[i].size, i, std::max<std::size_t>(stream.size(), 1));
        for (std::size_t b = 0; b < stream.size(); ++b) {
            if (b % 32 == 0) out += "\n";
            out += std::to_string(static_cast<unsigned char>(stream[b]));
            out += ',';
        }
        out += "};\n";
    }
    out += "\nconst PackedAsset packed[] = {\n";
    for (std::size_t i = 0; i < table.files.size(); ++i)
        out += fmt::format("    {{{}, std::span<const unsigned char>(stream_{}, {})}},\n", cpp_string(table.files[i].path), i,
                           table.files[i].stream.size());
    if (table.files.empty()) out += "    {\"\", {}},\n";
    out += "};\n\n";
    out += hash_array("script_hashes", table.script_hashes);
    for (std::size_t i = 0; i < table.document_hashes.size(); ++i)
        out += hash_array(fmt::format("document_{}_hashes", i), table.document_hashes[i].second);
    out += "const PackedDocument documents[] = {\n";
    for (std::size_t i = 0; i < table.document_hashes.size(); ++i)
        out += fmt::format("    {{{}, {}}},\n", cpp_string(table.document_hashes[i].first),
                           hash_span(fmt::format("document_{}_hashes", i), table.document_hashes[i].second));
    if (table.document_hashes.empty()) out += "    {\"\", {}},\n";
    out += "};\n\n}  // namespace\n\n";
    out += "const EmbeddedAssets& embedded_asset_data() {\n    static const EmbeddedAssets data{\n";
    out += fmt::format("        std::span<const PackedAsset>(packed, {}),\n", table.files.size());
    out += fmt::format("        {},\n", hash_span("script_hashes", table.script_hashes));
    out += fmt::format("        std::span<const PackedDocument>(documents, {}),\n", table.document_hashes.size());
    out += fmt::format("        {},\n    }};\n    return data;\n}}\n\n}}  // namespace launcher\n", cpp_string(source_folder));
    return out;
}

}  // namespace launcher::assets
