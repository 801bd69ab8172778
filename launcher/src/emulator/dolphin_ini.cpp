#include "launcher/src/emulator/dolphin_ini.h"

#include <variant>

#include <fmt/format.h>

#include "common/poison_mutex.h"
#include "common/text.h"
#include "common/write_atomic.h"
#include "launcher/src/app/white_space.h"
#include "common/fd.h"

namespace launcher {
namespace {

// One lock for every read-change-write of an ini file; never destroyed, so detached threads may
// edit files until the process ends.
common::PoisonMutex<std::monostate>& ini_lock() {
    static auto* lock = new common::PoisonMutex<std::monostate>();
    return *lock;
}

}  // namespace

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
    std::vector<std::optional<std::string>> new_texts;  // none: unchanged
    new_texts.reserve(edits.size());
    for (const IniEdit& edit : edits) {
        const std::string old_text = TRY(read_ini_file_of(edit.path));
        std::string new_text = edit.change(old_text);
        new_texts.push_back(new_text == old_text ? std::nullopt : std::optional(std::move(new_text)));
    }
    for (std::size_t i = 0; i < edits.size(); ++i) {
        if (!new_texts[i]) continue;
        auto written = common::write_atomic(edits[i].path, *new_texts[i]);
        if (!written)
            return std::unexpected(IniFileError{IniFileError::Step::Write, edits[i].path, std::move(written).error()});
    }
    return {};
}

}  // namespace launcher
