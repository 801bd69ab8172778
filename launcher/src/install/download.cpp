#include "launcher/src/install/download.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <new>

#include <fmt/format.h>

#include "common/make_folders.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/version.h"
#include "launcher/src/app/runtime.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUnknownLengthStep = 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return &value;
    return nullptr;
}

std::optional<std::string> visible_etag(const Headers& headers) {
    const std::string* value = find_header(headers, "ETag");
    if (!value) return std::nullopt;
    for (char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return *value;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
    const std::string* value = find_header(headers, "Content-Length");
    if (!value) return std::nullopt;
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return length;
}

// A new file in place of whatever lies at the name, never written through it: a link there would
// send the download into its target, a hard link into the file it shares, a FIFO to whoever
// reads it. A folder there is refused (it is nothing an install leaves).
common::Result<int> create_download_file(const fs::path& file) {
    std::error_code ec;
    common::make_folders(file.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    struct stat st {};
    if (common::sys::lstat(file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(common::Error::from_errno(EISDIR));
        if (common::sys::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(common::Error::last_os_error());
    }
    int fd = common::sys::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    return fd;
}

// The body's pieces of the last stall time-out, to tell a body the server cut short (the
// download ended early) from one that stalled until the client gave up on it (the client's own
// text says so). The client fails an answer that brings less than a byte a second for the stall
// time-out; libcurl judges that speed over its last five seconds, so up to five bytes more may
// have come within the time-out.
class RecentPieces {
public:
    using Clock = std::chrono::steady_clock;
    explicit RecentPieces(std::chrono::seconds stall) : stall_(stall), started_(Clock::now()) {}
    void add(std::size_t bytes) {
        const auto now = Clock::now();
        pieces_.push_back({now, bytes});
        in_window_ += bytes;
        forget_before(now - stall_);
    }
    [[nodiscard]] bool stalled() {
        const auto now = Clock::now();
        if (now - started_ < stall_) return false;
        forget_before(now - stall_);
        return in_window_ < static_cast<std::uint64_t>(stall_.count()) + 5;
    }

private:
    void forget_before(Clock::time_point cutoff) {
        while (!pieces_.empty() && pieces_.front().first < cutoff) {
            in_window_ -= pieces_.front().second;
            pieces_.pop_front();
        }
    }
    std::chrono::seconds stall_;
    Clock::time_point started_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> pieces_;
    std::uint64_t in_window_ = 0;
};

}  // namespace

bool DownloadThrottle::add(std::uint64_t bytes) {
    done_ += bytes;
    std::uint64_t step = total_ ? std::max<std::uint64_t>(*total_ / 200, 1) : kUnknownLengthStep;
    bool due = done_ == 0 || done_ - last_sent_ >= step || (total_ && done_ == *total_);
    if (due) last_sent_ = done_;
    return due;
}

Caused<DownloadOutcome> download_to_file(const HttpClient& client, const std::string& url, const fs::path& file,
                                         const ProgressSink& progress, MinimumRate rate) {
    // Whatever stops the transfer but the file is the download not getting through.
    const auto network = [](std::string text) { return std::unexpected(Failure(std::move(text), FailureCause::Network)); };
    // The file's errors are the data folder's own.
    const auto local = [](const common::Error& error) { return std::unexpected(own_side_failure(error)); };
    if (!url.starts_with("https://")) return network(fmt::format("refusing a download that is not https: {}", url));

    DownloadOutcome outcome;
    std::optional<std::string> failure;  // our own reason to stop the transfer
    std::optional<common::Error> file_failure;  // the file's reason
    bool head_seen = false;
    int fd = -1;
    std::optional<std::uint64_t> total;
    std::optional<DownloadThrottle> throttle;
    // Counted from the head: the wait for it is the connect and stall time-outs' part.
    std::optional<RateFloor> floor;
    RecentPieces recent(client.options().stall_timeout);

    StreamHandler handler;
    handler.on_head = [&](long status, const Headers& headers) {
        if (status >= 400 && status <= 599) {
            failure = http_status_error(status, url);
            return false;
        }
        head_seen = true;
        outcome.etag = visible_etag(headers);
        total = content_length(headers);
        common::Result<int> created = std::unexpected(common::Error("background task failed"));
        try {
            created = run_blocking([&file] { return create_download_file(file); });
        } catch (const TaskRefused& refused) {
            created = std::unexpected(refused.error());
        } catch (const std::bad_alloc&) {
            created = std::unexpected(common::Error::from_errno(ENOMEM));
        } catch (...) {
        }
        if (!created) {
            file_failure = created.error();
            return false;
        }
        fd = *created;
        throttle.emplace(total);
        floor.emplace(rate, RateFloor::Clock::now());
        progress(InstallProgress::downloading(0, total));
        return true;
    };
    handler.on_data = [&](std::span<const char> piece) {
        recent.add(piece.size());
        if (!floor->add(piece.size(), RateFloor::Clock::now())) {
            failure = floor->failure_text();
            return false;
        }
        if (auto written = write_all(fd, piece.data(), piece.size()); !written) {
            file_failure = written.error();
            return false;
        }
        if (throttle->add(piece.size())) progress(InstallProgress::downloading(throttle->done(), total));
        return true;
    };

    auto streamed = client.stream(HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}}, handler);
    std::uint64_t done = throttle ? throttle->done() : 0;
    std::optional<common::Error> close_error;
    if (fd >= 0 && ::close(fd) != 0) close_error = common::Error::last_os_error();

    if (failure) return network(*failure);
    if (file_failure) return local(*file_failure);
    // The system short of what the transfer needed (memory, a socket): its shortage, wherever
    // the body stopped.
    if (!streamed && streamed.error().os_code() != 0)
        return std::unexpected(Failure(streamed.error(), FailureCause::Network));
    // A body cut short of its announced length: the client may report it as a transport error.
    // A stall is not that: the client's text names it.
    if (head_seen && total && done < *total && !streamed && !recent.stalled()) return network("download ended early");
    if (!streamed) return network(streamed.error().text());
    if (close_error) return local(*close_error);
    if (total && done != *total) return network("download ended early");
    return outcome;
}

}  // namespace launcher::installer
