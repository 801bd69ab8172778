#pragma once
// Downloading the emulator archive to a file, streamed chunk by chunk, with throttled progress.
// Only https addresses are fetched (and the HTTP client follows no redirect to another scheme).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/app/http_client.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/install/install_progress.h"

namespace launcher::installer {

// Decides which "downloading" messages are sent: the first (done 0) always; then one each time
// at least `total / 200` bytes (at least 1) arrived since the last message when the length is
// known, at least 1 MiB when it is not; and the one that reaches the known total.
class DownloadThrottle {
public:
    explicit DownloadThrottle(std::optional<std::uint64_t> total) : total_(total) {}
    // Counts `bytes` more; true when a message with done() is due now.
    bool add(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t done() const { return done_; }

private:
    std::optional<std::uint64_t> total_;
    std::uint64_t done_ = 0;
    std::uint64_t last_sent_ = 0;
};

struct DownloadOutcome {
    std::optional<std::string> etag;  // the ETag header when it is visible ASCII (and tabs)
};

// GETs `url` into `file` (its folder created; whatever lies at the name is replaced by a new file,
// never written through, and a folder there is refused) and reports progress. The failure's text
// is the HTTP client's, a file error's, or "download ended early" when the server ended the body
// short of its announced length (a body that stalled until the client's stall time-out keeps the
// client's text); a file error is the data folder's own (failure_cause.h), any other failure's
// cause is the network. Blocking; call it from a runtime task (the two file creations run on the blocking pool).
// A download slower than `rate` over a whole window fails with RateFloor's text.
[[nodiscard]] Caused<DownloadOutcome> download_to_file(const HttpClient& client, const std::string& url,
                                                       const std::filesystem::path& file, const ProgressSink& progress,
                                                       MinimumRate rate = kDownloadMinimumRate);

}  // namespace launcher::installer
