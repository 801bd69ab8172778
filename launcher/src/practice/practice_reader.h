#pragma once
// The output readers of a practice run: one thread per pipe (Pelko's stdout and stderr) that
// copies every output line into PracticeOutput and, on stdout only, turns "STATUS " lines into
// practice-status events.
//
// A line is the bytes up to and including a line feed, or what is left when the pipe ends; a
// line that grows past PENDING_LINE_CAP bytes without a line feed is taken as a line at that
// point, so a child that never ends its line cannot make the launcher's memory grow. Each line
// is decoded as UTF-8 with invalid sequences replaced by U+FFFD and loses its trailing CR/LF.
// Lines reach PracticeOutput before the reader waits for more output (a burst that keeps coming
// is stored 64 KiB at a time). A status line is handled after the lines before it are stored
// and before it is stored itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/shell.h"
#include "launcher/src/practice/practice_done.h"
#include "launcher/src/practice/practice_output.h"
#include "launcher/src/practice/process.h"

namespace launcher {

inline constexpr std::size_t OUTPUT_READ_BUFFER = 8192;
inline constexpr std::size_t PENDING_LINE_CAP = 64u << 10;

// `text` without every trailing carriage return and line feed, in any mix.
[[nodiscard]] std::string_view trim_line_end(std::string_view text);

// The status of a "STATUS <status>" line: trailing white space removed, the line must begin with
// "STATUS " (case-sensitive), the rest trimmed on both sides must not be empty.
[[nodiscard]] std::optional<std::string> parse_status_line(std::string_view line);

// Logs "practice: <status>", minimises the main window when the status is "dolphin", and emits
// practice-status with the status.
void handle_practice_status(const shell::AppHandle& app, const std::string& status);

// Splits a byte stream into lines as described above. `on_line` gets each line's raw bytes
// (its line feed included when it had one); a line holds at most `pending_cap` bytes before its
// line feed.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t pending_cap = PENDING_LINE_CAP) : cap_(pending_cap) {}
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line);
    // The bytes left when the stream ends, as a last line (none when nothing is pending).
    template <class OnLine>
    void finish(OnLine&& on_line);
    [[nodiscard]] std::size_t pending() const { return pending_.size(); }

private:
    template <class OnLine>
    void cut_over_cap(OnLine& on_line);
    // Where to cut an over-long pending line: at the cap, moved back to the start of a UTF-8
    // sequence that the cut would split.
    [[nodiscard]] std::size_t cut_point() const;
    std::size_t cap_;
    std::string pending_;
};

// The reader's body: reads `pipe` until it ends or fails, storing lines in `output`; with `app`
// (the stdout reader) status lines become events before they are stored. At the end it sends on
// `done`. Blocks; runs on the reader's own thread.
void read_child_output(Fd pipe, std::shared_ptr<PracticeOutput> output, std::optional<shell::AppHandle> app,
                       ReaderDoneSender done);

// Starts an unnamed, detached thread running read_child_output.
// Refused by the system: everything given is dropped.
[[nodiscard]] common::Result<void> spawn_output_reader(Fd pipe, std::shared_ptr<PracticeOutput> output,
                                                       std::optional<shell::AppHandle> app, ReaderDoneSender done);

template <class OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
        std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(bytes);
            cut_over_cap(on_line);
            return;
        }
        std::string_view piece = bytes.substr(0, lf + 1);
        bytes.remove_prefix(lf + 1);
        if (pending_.empty() && lf <= cap_) {
            on_line(piece);
            continue;
        }
        pending_.append(piece.substr(0, lf));
        cut_over_cap(on_line);
        pending_.push_back('\n');
        on_line(std::string_view(pending_));
        pending_.clear();
    }
}

template <class OnLine>
void LineSplitter::finish(OnLine&& on_line) {
    if (pending_.empty()) return;
    on_line(std::string_view(pending_));
    pending_.clear();
}

template <class OnLine>
void LineSplitter::cut_over_cap(OnLine& on_line) {
    // Only more than `cap_` bytes prove that the line goes on past the cap, so the cut does not
    // depend on where the reads happened to end.
    while (pending_.size() > cap_) {
        std::size_t cut = cut_point();
        on_line(std::string_view(pending_).substr(0, cut));
        pending_.erase(0, cut);
    }
}

}  // namespace launcher
