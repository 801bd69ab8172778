#pragma once
// The service's side of "is there a newer emulator build": the latest-build query, the download
// platform key and the comparable form of a build identity (an HTTP entity tag).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "launcher/src/app/http_client.h"
#include "launcher/src/app/settings.h"

namespace launcher::installer {

// The answer of the latest-build query.
struct Version {
    std::string etag;  // identity of the latest build, possibly weak and quoted
    bool operator==(const Version&) const = default;
};

// An object with the text `etag`, or an array of exactly that one text.
[[nodiscard]] common::Result<Version> parse_version(std::string_view bytes);

// "windows-beta" when the channel is exactly "beta", "windows" otherwise.
[[nodiscard]] std::string_view platform_key(const Settings& settings);

// Trims Unicode white space, drops a leading "W/" (capital W, when more than one byte is left)
// and then every double quote at either end. Returns a part of `etag`.
[[nodiscard]] std::string_view normalize_etag(std::string_view etag);

// GET <api_base>/downloads/<key>/version. None for a 404; the HTTP client's failure for transport
// errors (with the system's code when the system ran short), and a failure text for other 4xx/5xx
// statuses and an answer that does not parse. Blocking.
[[nodiscard]] std::expected<std::optional<Version>, common::Error> latest_build_version(const HttpClient& client,
                                                                                        std::string_view api_base,
                                                                                        std::string_view key);

// The client-side texts for an answer with an error status and for an undecodable body.
[[nodiscard]] std::string http_status_error(long status, std::string_view url);
[[nodiscard]] std::string http_decode_error(std::string_view reason);

}  // namespace launcher::installer
