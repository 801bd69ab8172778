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

// The entries of a folder, listed whole before anything moves: the listing never sees its own
// changes. An unreadable entry is the error.
common::Result<std::vector<fs::path>> list_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(io_error(ec));
    return entries;
}

// Merges `source` into `target` without replacing anything: an entry whose name is taken in
// `target` stays where it is. Used to give back player files stranded in a new build's `User`:
// a name present on both sides is the player's on the target side, the build's on the other.
common::Result<void> merge_no_replace(const fs::path& source, const fs::path& target, FsSteps& steps) {
    if (!entry_exists(target)) return steps.rename_no_replace(source, target);
    if (!is_folder(target)) return {};
    common::Result<void> first{};
    for (const fs::path& entry : TRY(list_entries(source))) {
        const fs::path dest = target / entry.filename();
        auto merged = is_real_folder(entry) ? merge_no_replace(entry, dest, steps)
                                            : (entry_exists(dest) ? common::Result<void>{}
                                                                  : steps.rename_no_replace(entry, dest));
        if (!merged && first) first = std::unexpected(merged.error());
    }
    return first;
}

}  // namespace

fs::path carrying_marker(const fs::path& current) {
    return current.parent_path() / (current.filename().string() + ".moving");
}

common::Result<void> recover_stranded_player_data(const fs::path& new_dir, const fs::path& current,
                                                  const fs::path& old, FsSteps& steps) {
    const fs::path marker = carrying_marker(current);
    if (!entry_exists(marker)) return {};
    if (!entry_exists(current) && entry_exists(old)) TRY_VOID(steps.rename_no_replace(old, current));
    if (auto root = find_build_root(new_dir); root && is_real_folder(*root / "User")) {
        if (!is_folder(current / "User")) TRY_VOID(steps.create_folders(current / "User"));
        TRY_VOID(merge_no_replace(*root / "User", current / "User", steps));
    }
    (void)::unlink(marker.c_str());
    return {};
}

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

    for (const fs::path& entry : TRY(list_entries(source)))
        TRY_VOID(move_entry(entry, target / entry.filename(), steps, journal));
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

    // While the player's files are on their way, a marker beside the folders tells the next
    // install that the new build may hold some of them: it gives them back before it removes
    // that build (recover_stranded_player_data), also after a crash half way.
    const fs::path marker = carrying_marker(current);
    MoveJournal journal;
    bool had_current = path_exists(current);
    if (had_current) {
        TRY_VOID(steps.create_empty_file(marker));
        if (auto aside = steps.rename_no_replace(current, old); !aside) {
            (void)::unlink(marker.c_str());
            return aside;
        }
        // Through a linked `User` too: its contents are carried, not the link, which would
        // point nowhere (or into the removed build) afterwards.
        fs::path user = old / "User";
        if (is_folder(user)) {
            auto carried = move_tree(user, root / "User", steps, &journal);
            if (!carried) {
                bool back = move_back(journal, steps).has_value();
                TRY_VOID(steps.rename_no_replace(old, current));
                if (back) (void)::unlink(marker.c_str());
                return carried;
            }
        }
    }

    auto placed = steps.rename_no_replace(root, current);
    if (!placed) {
        if (had_current) {
            bool back = move_back(journal, steps).has_value();
            if (steps.rename_no_replace(old, current) && back) (void)::unlink(marker.c_str());
        }
        return placed;
    }
    (void)::unlink(marker.c_str());  // the player's files are in `current` now

    TRY_VOID(remove_dir_if_present(new_dir, steps));
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace launcher::installer
