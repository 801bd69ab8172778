#include "launcher/src/practice/practice_reader.h"
#include "common/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/app/white_space.h"

namespace launcher {

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> parse_status_line(std::string_view line) {
    constexpr std::string_view prefix = "STATUS ";
    // Trimming the end only shortens the line: without the prefix now, never with it.
    if (!line.starts_with(prefix)) return std::nullopt;
    line = trim_white_space_end(line);
    if (!line.starts_with(prefix)) return std::nullopt;
    std::string_view status = trim_white_space(line.substr(prefix.size()));
    if (status.empty()) return std::nullopt;
    return std::string(status);
}

void handle_practice_status(const shell::AppHandle& app, const std::string& status) {
    log_info(fmt::format("practice: {}", status));
    if (status == "dolphin") {
        if (auto window = main_window(app)) window->minimize();
    }
    emit_text_event(app, "practice-status", status);
}

namespace {

bool all_ascii(std::string_view bytes) {
    // Eight bytes at a time: Pelko's output is almost always plain ASCII.
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
    return true;
}

// Waits until `fd` has output or has ended; false when waiting failed.
bool wait_readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
        if (::poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

constexpr std::size_t BATCH_BYTES = 64u << 10;

}  // namespace

std::size_t LineSplitter::cut_point() const {
    // Look back over at most three bytes for the lead byte of a sequence that the cut splits.
    for (std::size_t back = 1; back <= 3 && back <= cap_; ++back) {
        auto byte = static_cast<unsigned char>(pending_[cap_ - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
        std::size_t length = byte >= 0xF5 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
        if (length > back && back < cap_) return cap_ - back;
        break;
    }
    return cap_;
}

void read_child_output(Fd pipe, std::shared_ptr<PracticeOutput> output, std::optional<shell::AppHandle> app,
                       ReaderDoneSender done) {
    std::array<char, OUTPUT_READ_BUFFER> buffer;
    LineSplitter splitter;
    LineBatch batch;
    auto flush = [&] {
        if (batch.empty()) return;
        output->store(batch);
        batch.clear();
    };
    auto on_line = [&](std::string_view raw) {
        // CR and LF never belong to a multi-byte sequence, so trimming the raw bytes first is the
        // same as trimming the decoded text.
        std::string_view trimmed = trim_line_end(raw);
        std::string decoded;
        std::string_view line = trimmed;
        if (!all_ascii(trimmed) && !common::is_valid_utf8(trimmed)) {
            decoded = common::lossy_utf8(trimmed);
            line = decoded;
        }
        if (app) {
            if (auto status = parse_status_line(line)) {
                flush();  // lines before the status line stay before it
                handle_practice_status(*app, *status);
            }
        }
        batch.add(line);
    };
    // The pipe is read without blocking: a read that finds it empty is what says the lines so
    // far must be stored now, before the reader waits. (Asking with poll after every read would
    // cost a second system call per 8 KiB.) When the pipe cannot be switched, every read is
    // followed by storing its lines.
    const int flags = ::fcntl(pipe.get(), F_GETFL);
    const bool nonblocking = flags >= 0 && ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) == 0;
    for (;;) {
        ssize_t n = common::sys::read(pipe.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                flush();
                if (wait_readable(pipe.get())) continue;
            }
            break;  // a partial line is dropped
        }
        if (n == 0) {
            splitter.finish(on_line);
            break;
        }
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line);
        // Output that keeps coming is stored in 64 KiB steps.
        if (batch.bytes() >= BATCH_BYTES || !nonblocking) flush();
    }
    flush();
    done.send();
}

common::Result<void> spawn_output_reader(Fd pipe, std::shared_ptr<PracticeOutput> output,
                                         std::optional<shell::AppHandle> app, ReaderDoneSender done) {
    return start_detached_thread([pipe = std::move(pipe), output = std::move(output), app = std::move(app),
                           done = std::move(done)]() mutable {
        read_child_output(std::move(pipe), std::move(output), std::move(app), std::move(done));
    });
}

}  // namespace launcher
