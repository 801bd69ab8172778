/*
 * Builds a replay upload file and sends it to storage. `replay_file` places the raw replay between
 * a fixed head, a four-byte big-endian count and a fixed tail. `compress_replay` gzips the result
 * in one deflate call, and `put_replay` sends it with a PUT over https within the time `WindDown`
 * still allows for storage. `upload_replay_file` runs these steps in order, stops at the first
 * failure with a log line, and reports any timeout back to `WindDown`.
 */
#include "game-reporter/replay_upload.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "dolphin/log.h"

namespace game_reporter {
namespace {

constexpr std::uint8_t kHead[] = {0x7B, 0x55, 0x03, 'r', 'a', 'w', 0x5B, 0x24, 0x55, 0x23, 0x6C};
constexpr std::uint8_t kTail[] = {0x55, 0x08, 'm', 'e', 't', 'a', 'd', 'a', 't', 'a', 0x7B, 0x7D, 0x7D};
// The head is 11 bytes and the tail 13; with the 4-byte count the fixed overhead is 28 bytes.
static_assert(sizeof kHead + 4 + sizeof kTail == kReplayFileOverhead);

struct ReplayError {
    std::string text;
};
// Logs the text quoted inside Error(...), unlike UploadError, whose text is logged as it is.
std::string debug_string(const ReplayError& error) { return fmt::format("Error({})", common::debug_quote(error.text)); }

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::string debug_string(const UploadError& error) { return error.text; }

std::expected<std::vector<std::uint8_t>, std::string> replay_file(std::span<const std::uint8_t> replay) {
    if (replay.size() > kMaxReplayBytes)
        return std::unexpected(fmt::format("replay of {} bytes is longer than a UBJSON count allows", replay.size()));
    // The size limit is checked first, so the count is taken only from a size that passed it.
    const auto n = static_cast<std::uint32_t>(replay.size());
    std::vector<std::uint8_t> file(kReplayFileOverhead + replay.size());
    std::uint8_t* out = file.data();
    std::memcpy(out, kHead, sizeof kHead);
    out += sizeof kHead;
    // The count is written most significant byte first; 300 bytes, for example, become 00 00 01
    // 2C.
    const std::uint8_t count[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    std::memcpy(out, count, 4);
    out += 4;
    // The copy is skipped for an empty replay, whose data pointer may be null.
    if (!replay.empty()) std::memcpy(out, replay.data(), replay.size());
    out += replay.size();
    std::memcpy(out, kTail, sizeof kTail);
    return file;
}

std::expected<std::vector<std::uint8_t>, std::string> compress_replay(std::span<const std::uint8_t> file) {
    // The output buffer is the input's size, so data that does not shrink by more than gzip's own
    // wrapper cannot finish and is reported as not fitting.
    std::vector<std::uint8_t> out(file.size());
    z_stream z{};
    // 15 + 16: a gzip wrapper with a plain header (no name, comment or time stamp).
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(fmt::format("cannot start the compressor: {}", z.msg ? z.msg : "out of memory"));
    z.next_in = const_cast<Bytef*>(file.data());
    z.next_out = out.data();
    // Files are below 2^31 + 28 bytes; uInt holds that.
    z.avail_in = static_cast<uInt>(file.size());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Taken before deflateEnd, which releases the stream on every path after a successful init.
    const std::size_t written = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        if (rc == Z_OK || rc == Z_BUF_ERROR)
            return std::unexpected(fmt::format("the gzip stream does not fit into {} bytes", out.size()));
        return std::unexpected(fmt::format("compression failed (zlib {})", rc));
    }
    out.resize(written);
    return out;
}

std::expected<void, UploadError> put_replay(const glisso_hq_api::ApiClient& api, std::string_view upload_url,
                                            std::span<const std::uint8_t> gzip_body, const WindDown& wind_down) {
    if (!starts_with_https(upload_url)) return std::unexpected(UploadError{"the upload address is not https"});
    const auto limit = wind_down.request_limit(WindDown::Peer::Storage);
    // With no time left the request is never made, and the refusal is marked as a timeout.
    if (limit <= std::chrono::milliseconds(0))
        return std::unexpected(UploadError{wind_down.refusal(WindDown::Peer::Storage), true});
    auto answer = api.request(glisso_hq_api::Method::Put, std::string(upload_url))
                      .header("Content-Type", "application/octet-stream")
                      .header("Content-Encoding", "gzip")
                      .header("X-Goog-Content-Length-Range", "0,10000000")
                      .https_only()
                      .timeout(limit)
                      .send_bytes(gzip_body);
    // A transport error counts as a timeout only when `is_timeout` says so.
    if (!answer) return std::unexpected(UploadError{glisso_hq_api::debug_string(answer.error()), is_timeout(answer.error())});
    return {};
}

// Rejects control bytes (below 0x20, and 0x7F); bytes of 0x80 and above pass because each is read
// as unsigned. An empty address passes here and is refused later as not https.
bool usable_upload_url(std::string_view upload_url) {
    return std::none_of(upload_url.begin(), upload_url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

void upload_replay_file(const glisso_hq_api::ApiClient& api,
                        const std::expected<std::vector<std::uint8_t>, std::string>& file, std::string_view upload_url,
                        WindDown& wind_down) {
    // The address is checked first, so nothing is compressed for an address that will be refused.
    if (!usable_upload_url(upload_url)) {
        // The address is a signed one: its length tells enough without spreading it in the log.
        logging::warn(logging::GLISSO_EXT_ONLINE, "Refusing a replay upload address that holds a control byte",
                      logging::field("length", upload_url.size()));
        return;
    }
    if (!file) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Replay too large to upload",
                       logging::field("error", ReplayError{file.error()}));
        return;
    }
    const auto compressed = compress_replay(*file);
    if (!compressed) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to compress replay",
                       logging::field("error", ReplayError{compressed.error()}));
        return;
    }
    auto sent = put_replay(api, upload_url, *compressed, wind_down);
    // Every error marked as a timeout, including the refusal when no time was left, is reported to
    // `wind_down` before it is logged.
    if (!sent && sent.error().timed_out) wind_down.timed_out(WindDown::Peer::Storage);
    if (!sent)
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to upload replay data", logging::field("error", sent.error()));
}

}  // namespace game_reporter
