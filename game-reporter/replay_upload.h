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
};
[[nodiscard]] std::string debug_string(const UploadError& error);

// PUTs `gzip_body` to `upload_url` with the three storage headers. Only an https address is used,
// and redirects may lead to https addresses only.
[[nodiscard]] std::expected<void, UploadError> put_replay(const glisso_hq_api::ApiClient& api, std::string_view upload_url,
                                                          std::span<const std::uint8_t> gzip_body,
                                                          std::chrono::milliseconds limit);

// The rest of one report's upload once its file was built (under the buffer's lock, by the
// caller): compress, PUT. Each failure is one ERROR line ("Replay too large to upload", "Failed to
// compress replay" or "Failed to upload replay data"); nothing is retried.
void upload_replay_file(const glisso_hq_api::ApiClient& api,
                        const std::expected<std::vector<std::uint8_t>, std::string>& file, std::string_view upload_url,
                        std::chrono::milliseconds limit);

}  // namespace game_reporter
