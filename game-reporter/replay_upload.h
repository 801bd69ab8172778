#pragma once
// The replay as the storage service gets it: the bytes wrapped in a UBJSON object
// {"raw": [$U#l n <bytes>], "metadata": {}} (28 + n bytes), gzip-compressed at level 6 into a
// buffer of the file's own size, and PUT to the address the service returned for the report.
//
// Blocking: `upload_replay` makes one request on the calling thread, bounded by `limit`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glisso-hq-api/api_client.h"
#include "game-reporter/game_report.h"
#include "game-reporter/wind_down.h"

namespace game_reporter {

// The UBJSON count is a signed 32-bit number: a longer replay cannot be described.
inline constexpr std::uint64_t kMaxReplayBytes = 0x7FFFFFFF;
inline constexpr std::size_t kReplayFileOverhead = 28;

// The replay file of `replay`; nothing when it is longer than kMaxReplayBytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> replay_file(std::span<const std::uint8_t> replay);

// One gzip member (no name, comment or time stamp) of `file` at level 6, which must fit into
// `file.size()` bytes; the failure's text otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> compress_replay(
    std::span<const std::uint8_t> file);

// The failure of an upload, in its debug form for the log.
struct UploadError {
    std::string text;
    bool timed_out = false;  // the request ended by its time-out (or was not made for that reason)
};
[[nodiscard]] std::string debug_string(const UploadError& error);

// PUTs `gzip_body` to `upload_url` with the three storage headers, with the time-out the
// wind-down allows the storage (no request when it allows none). Only an https address is used,
// and redirects may lead to https addresses only.
[[nodiscard]] std::expected<void, UploadError> put_replay(const glisso_hq_api::ApiClient& api, std::string_view upload_url,
                                                          std::span<const std::uint8_t> gzip_body,
                                                          const WindDown& wind_down);

// Whether the address may be handed to the HTTP client: no NUL or other control byte, which the
// client would cut the address at or send on to another place.
[[nodiscard]] bool usable_upload_url(std::string_view upload_url);

// The rest of one report's upload once its file was built (under the buffer's lock, by the
// caller): compress, PUT. An address holding a control byte is refused with a WARN line ("Refusing
// a replay upload address that holds a control byte"); each other failure is one ERROR line
// ("Replay too large to upload", "Failed to compress replay" or "Failed to upload replay data");
// nothing is retried. A time-out is told to `wind_down`, whose limit for the storage bounds the PUT.
void upload_replay_file(const glisso_hq_api::ApiClient& api,
                        const std::expected<std::vector<std::uint8_t>, std::string>& file, std::string_view upload_url,
                        WindDown& wind_down);

}  // namespace game_reporter
