#pragma once
// The page's files as the shell serves them on its own origin (korvel://localhost/). The
// application hands in an AssetSource; the shell decides which entry answers a request and
// which security policy goes with it. No GUI code here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The origin of the page and of its calls. The page's calls travel through the web view's
// message handler, so the shell's IPC origin is the page origin itself.
inline constexpr std::string_view page_origin = "korvel://localhost";
inline constexpr std::string_view page_scheme = "korvel";
[[nodiscard]] bool is_page_uri(std::string_view uri);

// Read-only table of the page's files. Safe to use from any thread.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The file bytes of the entry whose key is exactly `path` ("/index.html"), or none.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view path) const = 0;
    // The script hash sources ("'sha256-...'") for the HTML document `path`: the list that
    // applies to every document, then the document's own list.
    [[nodiscard]] virtual std::vector<std::string> script_hashes(std::string_view path) const = 0;
};

struct AssetResponse {
    std::string path;  // the entry that answered, e.g. "/index.html"
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // HTML documents only
};

// The entry for a request path (the URI's path; a query or fragment is ignored): the exact
// entry, then the path with ".html", then with "/index.html", else the page document
// "/index.html". None only when the table has no page document either.
[[nodiscard]] std::optional<std::string> resolve_asset_path(const AssetSource& assets, std::string_view request_path);

// The response for a request path. `policy` is the configured content security policy (no
// script-src); HTML documents get it with "script-src 'self'" and their script hashes added.
[[nodiscard]] std::optional<AssetResponse> serve_asset(const AssetSource& assets, std::string_view policy,
                                                       std::string_view request_path);

[[nodiscard]] std::string policy_with_scripts(std::string_view policy, const std::vector<std::string>& hashes);
[[nodiscard]] std::string content_type_for(std::string_view path);

}  // namespace shell
