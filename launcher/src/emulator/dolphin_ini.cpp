#include "launcher/src/emulator/dolphin_ini.h"

#include <fcntl.h>

#include <variant>

#include <fmt/format.h>

#include "common/poison_mutex.h"
#include "common/text.h"
#include "common/make_folders.h"
#include "common/write_atomic.h"
#include "launcher/src/app/white_space.h"
#include "common/fd.h"
#include "common/remove_tree.h"
#include "common/sys.h"

namespace launcher {
namespace {

// One lock for every read-change-write of an ini file; never destroyed, so detached threads may
// edit files until the process ends.
common::PoisonMutex<std::monostate>& ini_lock() {
    static auto* lock = new common::PoisonMutex<std::monostate>();
    return *lock;
}

namespace fs = std::filesystem;

// "<name>.new": a file's complete new text, written and synced before the edit is committed.
fs::path new_copy_of(const fs::path& file) { return fs::path(file.native() + ".new"); }

common::Result<void> sync_folder(const fs::path& folder) {
    common::Fd dir = TRY(common::Fd::open(folder, O_RDONLY | O_DIRECTORY));
    if (common::sys::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(common::Error::last_os_error());
    return {};
}

// Writes `text` to the fresh file `path` and forces it to the disk. Whatever stood at the name
// (a copy an edit that stopped left behind, a link) goes first and is never written through.
common::Result<void> write_synced(const fs::path& path, std::string_view text) {
    common::Fd dir = TRY(common::Fd::open(path.parent_path(), O_RDONLY | O_DIRECTORY));
    if (auto removed = common::remove_entry_at(dir.get(), path.filename().native());
        !removed && !removed.error().is_not_found())
        return removed;
    common::Fd file = TRY(common::Fd::open_at(dir.get(), path.filename(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    TRY_VOID(common::write_all(file.get(), text));
    if (common::sys::fsync(file.get()) != 0) return std::unexpected(common::Error::last_os_error());
    return file.close();
}

// The names the marker of `folder` lists, or none when there is no marker. A marker is put in
// place whole (write_atomic), so one that is there is complete.
common::Result<std::optional<std::vector<std::string>>> pending_names(const fs::path& folder) {
    auto text = common::read_small_file(folder / ini_pending_name);
    if (!text) {
        if (text.error().is_not_found()) return std::nullopt;
        return std::unexpected(text.error());
    }
    std::vector<std::string> names;
    for (const std::string_view line : ini_lines(*text))
        // Only plain names of this folder: the marker is ours, but what it names is renamed.
        if (!line.empty() && line.find('/') == line.npos && line != "." && line != "..") names.emplace_back(line);
    return names;
}

// Puts every listed file's new copy in place, then drops the marker: the edit it records was
// committed, and is completed. A copy that is no longer there was put in place already.
common::Result<void> complete_edit(const fs::path& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const fs::path target = folder / name;
        if (common::sys::rename(new_copy_of(target).c_str(), target.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(common::Error::last_os_error());
    }
    TRY_VOID(sync_folder(folder));
    if (common::sys::unlink((folder / ini_pending_name).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(common::Error::last_os_error());
    return sync_folder(folder);
}

// Takes away the new copies of an edit that was never committed (no marker lists them).
common::Result<void> drop_new_copies(const fs::path& folder) {
    auto dir = common::Fd::open(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error().is_not_found() ? common::Result<void>() : std::unexpected(dir.error());
    for (const std::string& name : TRY(common::folder_entries(dir->get()))) {
        if (!name.ends_with(".ini.new")) continue;
        if (auto removed = common::remove_entry_at(dir->get(), name); !removed && !removed.error().is_not_found())
            return removed;
    }
    return {};
}

common::Result<void> settle_edits_locked(const fs::path& folder) {
    if (auto names = TRY(pending_names(folder))) TRY_VOID(complete_edit(folder, *names));
    return drop_new_copies(folder);
}

// Several files replaced as one: every new text is written beside its file and synced, the
// marker that lists them is put in place (the commit), then each is renamed over its file. A
// stop before the marker leaves every file as it was (the copies are dropped later); a stop after
// it leaves the rest to settle_ini_edits. Whatever fails before the commit applies nothing and
// leaves no copy.
IniResult<void> replace_together(const std::vector<std::pair<fs::path, std::string>>& files) {
    const fs::path folder = files.front().first.parent_path();
    auto fail = [&](const fs::path& path, common::Error error) -> IniResult<void> {
        for (const auto& [file, text] : files) (void)common::sys::unlink(new_copy_of(file).c_str());
        return std::unexpected(IniFileError{IniFileError::Step::Write, path, std::move(error)});
    };
    {
        std::error_code ec;
        common::make_folders(folder, ec);
        if (ec) return fail(files.front().first, common::Error::from_errno(ec.value()));
    }
    std::string listed;
    for (const auto& [file, text] : files) {
        if (auto written = write_synced(new_copy_of(file), text); !written) return fail(file, std::move(written).error());
        listed += file.filename().native() + "\n";
    }
    if (auto synced = sync_folder(folder); !synced) return fail(files.front().first, std::move(synced).error());
    const fs::path marker = folder / ini_pending_name;
    if (auto committed = common::write_atomic(marker, listed); !committed) return fail(marker, std::move(committed).error());
    // Committed: from here the change stands, and what is not yet in place the next start puts there.
    if (auto completed = complete_edit(folder, [&] {
            std::vector<std::string> names;
            for (const auto& [file, text] : files) names.push_back(file.filename().native());
            return names;
        }());
        !completed) {
        for (const auto& [file, text] : files)
            if (common::sys::access(new_copy_of(file).c_str(), F_OK) == 0)
                return std::unexpected(IniFileError{IniFileError::Step::Write, file, std::move(completed).error()});
        return std::unexpected(IniFileError{IniFileError::Step::Write, marker, std::move(completed).error()});
    }
    return {};
}

}  // namespace

common::Result<void> settle_ini_edits(const std::filesystem::path& config_folder) {
    auto guard = ini_lock().lock();
    return settle_edits_locked(config_folder);
}

common::Result<std::string> read_ini_file(const std::filesystem::path& path) {
    // The emulator's folder is the player's: a FIFO or a device there must not hold the ini lock
    // (and with it every later edit), nor a huge file fill memory.
    auto bytes = common::read_small_file(path);
    if (!bytes) {
        if (bytes.error().is_not_found()) return std::string();
        return std::unexpected(bytes.error());
    }
    if (!common::is_valid_utf8(*bytes)) return std::unexpected(common::Error("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

std::vector<std::string_view> ini_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<IniSection> find_section(std::span<const std::string_view> lines, std::string_view section) {
    const std::string header = fmt::format("[{}]", section);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!ascii_iequal(trim_white_space(lines[i]), header)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !trim_white_space_start(lines[end]).starts_with('[')) ++end;
        return IniSection{.header = i, .end = end};
    }
    return std::nullopt;
}

std::optional<std::string_view> ini_key(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim_white_space(line.substr(0, eq));
}

namespace {

// Index of the first line of `span` whose key is `key`, or none.
std::optional<std::size_t> find_key(std::span<const std::string_view> lines, IniSection span, std::string_view key) {
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        const auto k = ini_key(lines[i]);
        if (k && ascii_iequal(*k, key)) return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ini_get(std::string_view text, std::string_view section, std::string_view key) {
    const auto lines = ini_lines(text);
    const auto span = find_section(lines, section);
    if (!span) return std::nullopt;
    const auto at = find_key(lines, *span, key);
    if (!at) return std::nullopt;
    const std::string_view line = lines[*at];
    return std::string(trim_white_space(line.substr(line.find('=') + 1)));
}

std::string ini_set(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
    const std::string new_line = fmt::format("{} = {}", key, value);
    const std::string header = fmt::format("[{}]", section);
    std::vector<std::string_view> lines = ini_lines(text);
    if (const auto span = find_section(lines, section)) {
        if (const auto at = find_key(lines, *span, key))
            lines[*at] = new_line;
        else
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->end), new_line);
    } else {
        if (!lines.empty() && !trim_white_space(lines.back()).empty()) lines.emplace_back();
        lines.push_back(header);
        lines.push_back(new_line);
    }
    std::string out;
    out.reserve(text.size() + new_line.size() + header.size() + 4);
    for (const std::string_view line : lines) {
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::filesystem::path dolphin_config_path(const std::filesystem::path& dolphin_dir, std::string_view file_name) {
    return dolphin_dir / "User" / "Config" / file_name;
}

std::filesystem::path dolphin_folder(const std::filesystem::path& app_dir) { return app_dir / "dolphin"; }

IniResult<std::string> read_ini_file_of(const std::filesystem::path& path) {
    auto text = read_ini_file(path);
    if (!text) return std::unexpected(IniFileError{IniFileError::Step::Read, path, std::move(text).error()});
    return std::move(*text);
}

IniResult<void> edit_ini_file(const std::filesystem::path& path,
                                   const std::function<std::string(const std::string&)>& change) {
    const IniEdit edit{path, change};
    return edit_ini_files(std::span(&edit, 1));
}

IniResult<void> edit_ini_files(std::span<const IniEdit> edits) {
    auto guard = ini_lock().lock();
    // An edit that stopped half-way is settled first, so that this one reads what it left.
    for (const IniEdit& edit : edits)
        if (auto settled = settle_edits_locked(edit.path.parent_path()); !settled)
            return std::unexpected(IniFileError{IniFileError::Step::Write, edit.path, std::move(settled).error()});
    std::vector<std::pair<fs::path, std::string>> changed;
    for (const IniEdit& edit : edits) {
        const std::string old_text = TRY(read_ini_file_of(edit.path));
        std::string new_text = edit.change(old_text);
        if (new_text != old_text) changed.emplace_back(edit.path, std::move(new_text));
    }
    if (changed.empty()) return {};
    if (changed.size() == 1) {
        auto written = common::write_atomic(changed.front().first, changed.front().second);
        if (!written)
            return std::unexpected(IniFileError{IniFileError::Step::Write, changed.front().first, std::move(written).error()});
        return {};
    }
    return replace_together(changed);
}

}  // namespace launcher
