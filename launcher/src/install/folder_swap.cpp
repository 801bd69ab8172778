#include "launcher/src/install/folder_swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "launcher/src/install/file_io.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExe = "Glisso_Dolphin.exe";

bool entry_exists(const fs::path& path) {  // the entry itself, a dangling link included
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves one entry of the player's data to `dest`: a real folder is merged, anything else
// (file, link) replaces what lies at `dest`.
common::Result<void> move_entry(const fs::path& entry, const fs::path& dest, FsSteps& steps, MoveJournal* journal) {
    if (is_real_folder(entry)) return move_tree(entry, dest, steps, journal);
    if (is_real_folder(dest)) TRY_VOID(steps.remove_tree(dest));
    TRY_VOID(steps.rename_replace(entry, dest));
    if (journal) journal->push_back({entry, dest});
    return {};
}

// The folder inside `new_dir` that holds the emulator executable.
common::Result<fs::path> find_build_root(const fs::path& new_dir) {
    if (launcher::is_regular_file(new_dir / kExe)) return new_dir;
    auto subfolders = TRY(list_subfolders(new_dir));
    if (subfolders.size() == 1 && launcher::is_regular_file(subfolders.front() / kExe)) return subfolders.front();
    return std::unexpected(other_error(fmt::format("{} is not in the download", kExe)));
}

}  // namespace

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

common::Result<void> remove_dir_if_present(const fs::path& path, FsSteps& steps) { return steps.remove_tree(path); }

common::Result<void> delete_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<std::vector<fs::path>> list_subfolders(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an unreadable entry ends what can be listed
        if (is_folder(it->path())) out.push_back(it->path());
    }
    return out;
}

common::Result<void> move_tree(const fs::path& source, const fs::path& target, FsSteps& steps, MoveJournal* journal) {
    // A link (or file) where the folder must go is replaced, never followed out of the tree.
    if (entry_exists(target) && !is_real_folder(target)) TRY_VOID(steps.remove_tree(target));
    TRY_VOID(steps.create_folders(target));

    // List first, then move: the listing never sees its own changes.
    std::vector<fs::path> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(source, ec);
        if (ec) return std::unexpected(io_error(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
        if (ec) return std::unexpected(io_error(ec));
    }
    for (const fs::path& entry : entries) TRY_VOID(move_entry(entry, target / entry.filename(), steps, journal));
    return {};
}

common::Result<void> move_back(const MoveJournal& journal, FsSteps& steps) {
    common::Result<void> first{};
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        auto moved = steps.rename_no_replace(it->to, it->from);
        if (!moved && first) first = std::unexpected(moved.error());
    }
    return first;
}

common::Result<void> swap_dolphin_folder(const fs::path& new_dir, const fs::path& current, const fs::path& old,
                                         FsSteps& steps) {
    fs::path root = TRY(find_build_root(new_dir));

    if (!path_exists(root / "portable.txt")) TRY_VOID(steps.create_empty_file(root / "portable.txt"));

    // Only a roll-back whose last rename failed leaves `old` without `current`: that folder is
    // the player's build, so it takes its name back instead of being removed below.
    if (!entry_exists(current) && entry_exists(old)) TRY_VOID(steps.rename_no_replace(old, current));

    TRY_VOID(remove_dir_if_present(old, steps));

    MoveJournal journal;
    bool had_current = path_exists(current);
    if (had_current) {
        TRY_VOID(steps.rename_no_replace(current, old));
        fs::path user = old / "User";
        if (is_folder(user)) {
            auto carried = move_entry(user, root / "User", steps, &journal);
            if (!carried) {
                (void)move_back(journal, steps);
                TRY_VOID(steps.rename_no_replace(old, current));
                return carried;
            }
        }
    }

    auto placed = steps.rename_no_replace(root, current);
    if (!placed) {
        if (had_current) {
            (void)move_back(journal, steps);
            (void)steps.rename_no_replace(old, current);
        }
        return placed;
    }

    TRY_VOID(remove_dir_if_present(new_dir, steps));
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace launcher::installer
