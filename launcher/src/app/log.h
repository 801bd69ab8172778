#pragma once
// The launcher's log file, launcher.log in the data folder's "logs". One process-wide lock puts
// whole lines one after another (the thread writing takes the lines that arrive meanwhile into
// its next write; every call returns once its line is written); writing never fails and never
// throws: without an installed log, with a poisoned lock or after the run's 2 MiB limit nothing
// is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace launcher {

enum class LogLevel { Info, Error };

void log_line(LogLevel level, std::string_view message);
void log_info(std::string_view message);

// Writes "<context>: <error text>" as an ERROR line when `outcome` failed; returns it unchanged.
template <class T>
const std::expected<T, std::string>& log_err(std::string_view context, const std::expected<T, std::string>& outcome) {
    if (!outcome) {
        std::string message;
        message.reserve(context.size() + 2 + outcome.error().size());
        message.append(context).append(": ").append(outcome.error());
        log_line(LogLevel::Error, message);
    }
    return outcome;
}

// Installs the log: creates `logs_dir` (with parents), rotates launcher.log there and creates
// it anew; when the rotation fails, this run's lines are appended to the log that is there. Any
// other failure leaves the run without a log; returns whether the log is open.
// Thread-safe; may be called again (tests do): the previous file is closed.
bool install_log(const std::filesystem::path& logs_dir);

// Test seam: closes the log so that the run has none, as after a failed installation. A poisoned
// lock stays poisoned (tests that poison it run in a child process).
void reset_log_for_testing();

// Rotation of a log file to five numbered older copies (copy 1 the newest); a file over
// 20 MiB keeps only its last 20 MiB in copy 1. No link is followed: the log's folder is opened
// without following one (a link in its place is replaced by a folder of our own), and anything
// at the log's name but a regular file of one name (a link, a FIFO, a second name of another
// file) is no log: it is not rotated, read or copied, and the older copies stay as they are.
// The tail of an over-long log is copied before any copy moves: a rotation that fails (a full
// disk) leaves the log, its copies and no partial copy, as they were.
[[nodiscard]] common::Result<void> rotate_log(const std::filesystem::path& path);
// Opens the log at `path` to go on writing at its end, after a rotation that failed; when no log
// of ours is there, creates it anew as create_log_file does.
[[nodiscard]] common::Result<common::Fd> continue_log_file(const std::filesystem::path& path);
// Creates the log at `path` anew, with its folder when missing (a link in the folder's place
// replaced as above). Whatever stands at the name loses it first, so the file is always a new
// one of ours, never opened through a link nor a FIFO; a folder there is an error.
[[nodiscard]] common::Result<common::Fd> create_log_file(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path numbered_log_path(const std::filesystem::path& path, int n);

// "YYYY-MM-DD HH:MM:SSZ" for a FILETIME (100 ns intervals since 1601-01-01 UTC).
[[nodiscard]] std::string utc_timestamp(std::uint64_t filetime);
// The FILETIME of now.
[[nodiscard]] std::uint64_t filetime_now();

}  // namespace launcher
