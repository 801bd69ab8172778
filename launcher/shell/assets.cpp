/*
 * These stateless functions map a request on the page origin to an entry of the asset table. They
 * check the origin, resolve the path with fallbacks, pick a content type by extension, and build
 * the security policy with the document's script hashes appended. serve_asset chains them, and no
 * state is kept between calls.
 */
#include "launcher/shell/assets.h"

#include <array>
#include <utility>

namespace shell {

bool is_page_uri(std::string_view uri) {
    if (!uri.starts_with(page_origin)) return false;
    auto rest = uri.substr(page_origin.size());
    return rest.empty() || rest.front() == '/';
}

std::optional<std::string> resolve_asset_path(const AssetSource& assets, std::string_view request_path) {
    // Example: "/docs/?x=1" is cut to "/docs/", then to "docs", giving the key "/docs". It is
    // tried as "/docs", "/docs.html" and "/docs/index.html", then falls back to "/index.html".
    // Only one trailing slash is removed.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const std::string key = "/" + std::string(path);
    for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (assets.get(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    // The first suffix in table order wins, and matching is case-sensitive, so "page.HTML" is
    // served as application/octet-stream.
    for (const auto& [ext, type] : types)
        if (path.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

std::string policy_with_scripts(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out(policy);
    // An empty configured policy yields only the script-src directive, with no leading separator.
    if (!out.empty()) out += "; ";
    out += "script-src 'self'";
    for (const auto& h : hashes) out += " " + h;
    return out;
}

std::optional<AssetResponse> serve_asset(const AssetSource& assets, std::string_view policy,
                                         std::string_view request_path) {
    auto path = resolve_asset_path(assets, request_path);
    if (!path) return std::nullopt;
    auto body = assets.get(*path);
    if (!body) return std::nullopt;
    AssetResponse response{*path, content_type_for(*path), std::move(*body), std::nullopt};
    // Only HTML responses carry a policy. The hashes are those of the resolved entry, so a request
    // that falls back to "/index.html" gets that document's hashes.
    if (path->ends_with(".html")) response.content_security_policy = policy_with_scripts(policy, assets.script_hashes(*path));
    return response;
}

}  // namespace shell
