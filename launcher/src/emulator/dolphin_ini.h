#pragma once
// The emulator's ini files (Dolphin.ini, GFX.ini, Logger.ini): a small line-oriented reader and
// editor that keeps every line it does not change.
//
// Text rules: a section header is a line whose trimmed text is "[name]"; a section runs up to the
// next line that, trimmed at the start, begins with "["; a key line holds "=" and its key is the
// trimmed text before the first "=". Section names and keys compare ASCII case-insensitively.
// Trimming removes every Unicode White_Space character.
//
// The pure text functions are thread-safe. Read-change-write sequences on files go through
// edit_ini_file, which serialises them under one process-wide lock, so two edits (the page's
// settings, the installer's defaults, the Logger.ini edit before a configuration window) never
// overwrite each other's change.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace launcher {

// The whole file as text. A missing file, or a missing folder on its way, gives the empty text.
// Bytes that are not UTF-8 fail with "stream did not contain valid UTF-8"; anything but a regular
// file, or one over common::kSmallFileMax, fails at once without being read (read_small_file);
// other failures carry the OS error text. Blocking (file I/O).
[[nodiscard]] common::Result<std::string> read_ini_file(const std::filesystem::path& path);

// The lines of `text`, split after every "\n", each without its "\n" and one "\r" before it. A
// final piece without "\n" is a line only when it is not empty. Views into `text`.
[[nodiscard]] std::vector<std::string_view> ini_lines(std::string_view text);

struct IniSection {
    std::size_t header = 0;  // index of the header line
    std::size_t end = 0;     // index of the next section's header, or the number of lines
};
// The first section named `section`, or none.
[[nodiscard]] std::optional<IniSection> find_section(std::span<const std::string_view> lines, std::string_view section);

// The trimmed text before the first "=", or none when the line holds no "=". A view into `line`.
[[nodiscard]] std::optional<std::string_view> ini_key(std::string_view line);

// The trimmed value of the first `key` line in the first `section`, or none.
[[nodiscard]] std::optional<std::string> ini_get(std::string_view text, std::string_view section, std::string_view key);

// `text` with `key` set to `value` in `section`, written "key = value": the first key line of the
// section is replaced; without one the line goes directly before the next section's header (or
// at the end); without the section, a blank line (when the text ends in a non-blank line), the
// header and the key line are appended. The result has LF line ends and ends in one LF.
[[nodiscard]] std::string ini_set(std::string_view text, std::string_view section, std::string_view key,
                                  std::string_view value);

// <dolphin_dir>/User/Config/<file_name>. A pure join.
[[nodiscard]] std::filesystem::path dolphin_config_path(const std::filesystem::path& dolphin_dir,
                                                        std::string_view file_name);

// The emulator folder of the data folder: <app_dir>/dolphin. A pure join.
[[nodiscard]] std::filesystem::path dolphin_folder(const std::filesystem::path& app_dir);

// A failed read or write of one ini file: which file, which of the two, and what failed. The two
// are told apart because a file the launcher could not read is no disk it failed to write.
struct IniFileError {
    enum class Step { Read, Write };
    Step step;
    std::filesystem::path path;
    common::Error error;
    [[nodiscard]] const std::string& text() const { return error.text(); }
};

template <class T>
using IniResult = std::expected<T, IniFileError>;

// read_ini_file, its failure naming the file.
[[nodiscard]] IniResult<std::string> read_ini_file_of(const std::filesystem::path& path);

// Under the process-wide ini lock: read_ini_file(path), `change` of its text, and write_atomic of
// the new text only when it differs byte for byte from the text read. `change` runs with the lock
// held and must not edit ini files itself. Blocking (file I/O).
[[nodiscard]] IniResult<void> edit_ini_file(const std::filesystem::path& path,
                                                 const std::function<std::string(const std::string&)>& change);

struct IniEdit {
    std::filesystem::path path;
    std::function<std::string(const std::string&)> change;
};
// Several files edited as one, each read and written at most once, under the same lock: every
// file is read and changed first, so a failed read writes nothing; then the files whose text
// changed are replaced all or none (the emulator reads Dolphin.ini and GFX.ini as one setting):
// each new text is written beside its file as "<name>.new" and synced, the marker
// `ini_pending_name` listing them is put in place, and only then is each renamed over its file.
// A failure before the marker applies nothing and leaves no copy behind; the failure names the
// file it struck. One edit per path; the files lie in one folder.
[[nodiscard]] IniResult<void> edit_ini_files(std::span<const IniEdit> edits);

// The marker of a committed edit of several ini files, in their folder: the names of the files
// whose "<name>.new" copies are to be put in place, one a line.
inline constexpr std::string_view ini_pending_name = "launcher-ini.pending";

// Finishes what a stopped edit of several files left in `config_folder` (a crash, a power cut):
// with its marker there the edit was committed and every copy still waiting is renamed over its
// file; without it the copies are dropped and the files stay as they were. Called at start-up and
// before every edit. Blocking (file I/O); takes the ini lock.
[[nodiscard]] common::Result<void> settle_ini_edits(const std::filesystem::path& config_folder);

}  // namespace launcher
