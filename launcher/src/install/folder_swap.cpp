#include "launcher/src/install/folder_swap.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExe = "Glisso_Dolphin.exe";

bool entry_exists(const fs::path& path) {  // the entry itself, a dangling link included
    struct stat st {};
    return common::sys::lstat(path.c_str(), &st) == 0;
}

// What stands at `path`, by lstat (`Follow::No`: the entry itself) or stat. A look the system
// refused is the error: taken for "nothing there", it would leave the player's `User` behind in
// the build that is removed, or rename onto a folder that is there.
enum class Seen { Nothing, Folder, Other };
enum class Follow { No, Yes };
common::Result<Seen> look_at(const fs::path& path, Follow follow) {
    struct stat st {};
    if ((follow == Follow::Yes ? common::sys::stat(path.c_str(), &st) : common::sys::lstat(path.c_str(), &st)) == 0)
        return S_ISDIR(st.st_mode) ? Seen::Folder : Seen::Other;
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return Seen::Nothing;
    return std::unexpected(common::Error::from_errno(code));
}

// What lies at `path` in a folder known to be one, following a link: only ENOENT is an absence.
common::Result<Seen> look_inside(const fs::path& path) {
    struct stat st {};
    if (common::sys::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Seen::Folder : Seen::Other;
    const int code = errno;
    if (code == ENOENT) return Seen::Nothing;
    return std::unexpected(common::Error::from_errno(code));
}

// Moves one entry of the player's data to `dest`: a real folder is merged, anything else
// (file, link) replaces what lies at `dest`.
common::Result<void> move_entry(const fs::path& entry, const fs::path& dest, FsSteps& steps, MoveJournal* journal) {
    if (TRY(look_at(entry, Follow::No)) == Seen::Folder) return move_tree(entry, dest, steps, journal);
    if (TRY(look_at(dest, Follow::No)) == Seen::Folder) TRY_VOID(steps.remove_tree(dest));
    TRY_VOID(steps.rename_replace(entry, dest));
    if (journal) journal->push_back({entry, dest});
    return {};
}

// Whether `folder` holds the emulator executable; a look the system refused is its error, not
// an executable missing from the download.
common::Result<bool> holds_exe(const fs::path& folder) {
    return TRY(launcher::file_kind(folder / kExe)) == launcher::FileKind::Regular;
}

// The folder inside `new_dir` that holds the emulator executable.
common::Result<fs::path> find_build_root(const fs::path& new_dir) {
    if (TRY(holds_exe(new_dir))) return new_dir;
    auto subfolders = TRY(list_subfolders(new_dir));
    if (subfolders.size() == 1 && TRY(holds_exe(subfolders.front()))) return subfolders.front();
    return std::unexpected(other_error(fmt::format("{} is not in the download", kExe)));
}

// The entries of a folder, listed whole before anything moves: the listing never sees its own
// changes. An unreadable entry is the error.
// A listing that a signal interrupted is started again.
common::Result<std::vector<fs::path>> list_entries(const fs::path& folder) {
    for (;;) {
        std::vector<fs::path> entries;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
        if (ec == std::errc::interrupted) continue;
        if (ec) return std::unexpected(io_error(ec));
        return entries;
    }
}

// Whether two entries hold the same: two regular files with equal bytes, or two links with the
// same target. Any error reading either is "not the same".
bool same_content(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (common::sys::lstat(a.c_str(), &sa) != 0 || common::sys::lstat(b.c_str(), &sb) != 0) return false;
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        std::error_code ea, eb;
        const fs::path ta = fs::read_symlink(a, ea), tb = fs::read_symlink(b, eb);
        return !ea && !eb && ta == tb;
    }
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    common::Fd fa(common::sys::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    common::Fd fb(common::sys::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fa.valid() || !fb.valid()) return false;
    std::vector<char> ba(64 * 1024), bb(64 * 1024);
    for (;;) {
        const ssize_t na = common::sys::read(fa.get(), ba.data(), ba.size());
        if (na < 0) return false;
        if (na == 0) return true;
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(na)) {
            const ssize_t nb = common::sys::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na) - got);
            if (nb <= 0) return false;
            got += static_cast<std::size_t>(nb);
        }
        if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
    }
}

// Keeps a stranded entry whose name is taken beside the one that took it: "<name>.recovered",
// or "<name>.recovered-2" and so on when that is taken too.
common::Result<void> keep_aside(const fs::path& entry, const fs::path& dest, FsSteps& steps) {
    for (int n = 1; n <= 1000; ++n) {
        fs::path aside = dest;
        aside += n == 1 ? std::string(".recovered") : fmt::format(".recovered-{}", n);
        auto moved = steps.rename_no_replace(entry, aside);
        if (moved || moved.error().os_code() != EEXIST) return moved;
    }
    return std::unexpected(other_error(fmt::format("no free name to keep {} beside", dest.string())));
}

// Merges `source` into `target` without replacing anything. Used to give back player files
// stranded in a new build's `User`: a name present on both sides is the player's on the target
// side, and either the build's own file (not yet replaced when the carry stopped) or a stranded
// player file on the other, which the launcher may have written afresh meanwhile (the emulator
// settings). So an entry whose name is taken is dropped when it holds the same as the taken one
// or exactly what the build's archive put there; otherwise it is kept under a new name beside
// it, never removed with the new build.
common::Result<void> merge_no_replace(const fs::path& source, const fs::path& target, FsSteps& steps,
                                      const BuildFileCheck& build_file) {
    if (!entry_exists(target)) return steps.rename_no_replace(source, target);
    if (!is_folder(target)) return keep_aside(source, target, steps);
    common::Result<void> first{};
    for (const fs::path& entry : TRY(list_entries(source))) {
        const fs::path dest = target / entry.filename();
        common::Result<void> merged{};
        if (is_real_folder(entry))
            merged = merge_no_replace(entry, dest, steps, build_file);
        else if (!entry_exists(dest))
            merged = steps.rename_no_replace(entry, dest);
        else if (!same_content(entry, dest) && !(build_file && build_file(entry)))
            merged = keep_aside(entry, dest, steps);
        if (!merged && first) first = std::unexpected(merged.error());
    }
    return first;
}

// A `User` that is a link to another file system cannot have its contents renamed into the new
// build (EXDEV): the link itself is carried instead, so the player's data stays where it lies.
bool links_to_another_device(const fs::path& user, const fs::path& root) {
    struct stat link {}, target {}, here {};
    if (common::sys::lstat(user.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    if (common::sys::stat(user.c_str(), &target) != 0 || common::sys::stat(root.c_str(), &here) != 0) return false;
    return target.st_dev != here.st_dev;
}

// Puts the link `user` in place of the new build's own `User`, remembered in `journal`.
common::Result<void> carry_link(const fs::path& user, const fs::path& dest, FsSteps& steps, MoveJournal& journal) {
    if (entry_exists(dest)) TRY_VOID(steps.remove_tree(dest));
    TRY_VOID(steps.rename_no_replace(user, dest));
    journal.push_back({user, dest});
    return {};
}

}  // namespace

fs::path carrying_marker(const fs::path& current) {
    return current.parent_path() / (current.filename().string() + ".moving");
}

common::Result<void> recover_stranded_player_data(const fs::path& new_dir, const fs::path& current,
                                                  const fs::path& old, FsSteps& steps,
                                                  const BuildFileCheck& build_file) {
    const fs::path marker = carrying_marker(current);
    if (TRY(look_at(marker, Follow::No)) == Seen::Nothing) return {};
    if (TRY(look_at(current, Follow::No)) == Seen::Nothing && TRY(look_at(old, Follow::No)) != Seen::Nothing)
        TRY_VOID(steps.rename_no_replace(old, current));
    if (auto root = find_build_root(new_dir); root && is_real_folder(*root / "User")) {
        if (!is_folder(current / "User")) TRY_VOID(steps.create_folders(current / "User"));
        TRY_VOID(merge_no_replace(*root / "User", current / "User", steps, build_file));
    }
    (void)common::sys::unlink(marker.c_str());
    return {};
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return common::sys::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return common::sys::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return common::sys::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

common::Result<void> remove_dir_if_present(const fs::path& path, FsSteps& steps) { return steps.remove_tree(path); }

common::Result<void> delete_file(const fs::path& path) {
    if (common::sys::unlink(path.c_str()) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<std::vector<fs::path>> list_subfolders(const fs::path& folder) {
    for (;;) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec == std::errc::interrupted) continue;
        if (ec) return std::unexpected(io_error(ec));
        std::vector<fs::path> out;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;  // an unreadable entry ends what can be listed
            if (is_folder(it->path())) out.push_back(it->path());
        }
        if (ec == std::errc::interrupted) continue;  // a signal is no unreadable entry
        return out;
    }
}

common::Result<void> move_tree(const fs::path& source, const fs::path& target, FsSteps& steps, MoveJournal* journal) {
    // A link (or file) where the folder must go is replaced, never followed out of the tree.
    if (TRY(look_at(target, Follow::No)) == Seen::Other) TRY_VOID(steps.remove_tree(target));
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

    if (TRY(look_at(root / "portable.txt", Follow::Yes)) == Seen::Nothing)
        TRY_VOID(steps.create_empty_file(root / "portable.txt"));

    // Only a roll-back whose last rename failed leaves `old` without `current`: that folder is
    // the player's build, so it takes its name back instead of being removed below.
    if (TRY(look_at(current, Follow::No)) == Seen::Nothing && TRY(look_at(old, Follow::No)) != Seen::Nothing)
        TRY_VOID(steps.rename_no_replace(old, current));

    TRY_VOID(remove_dir_if_present(old, steps));

    // While the player's files are on their way, a marker beside the folders tells the next
    // install that the new build may hold some of them: it gives them back before it removes
    // that build (recover_stranded_player_data), also after a crash half way.
    const fs::path marker = carrying_marker(current);
    MoveJournal journal;
    const Seen current_seen = TRY(look_at(current, Follow::Yes));
    const bool had_current = current_seen != Seen::Nothing;
    if (had_current) {
        TRY_VOID(steps.create_empty_file(marker));
        if (auto aside = steps.rename_no_replace(current, old); !aside) {
            (void)common::sys::unlink(marker.c_str());
            return aside;
        }
        // Through a linked `User` too: its contents are carried, not the link, which would
        // point nowhere (or into the removed build) afterwards; a link to another file system,
        // whose contents cannot be renamed here, is carried itself.
        // Inside a folder, only ENOENT means no `User`: a look the system refused otherwise
        // (ENOTDIR for a folder just renamed into place) taken for an absence would leave the
        // player's files in the build about to be removed.
        fs::path user = old / "User";
        auto user_seen = current_seen == Seen::Folder ? look_inside(user) : common::Result<Seen>(Seen::Nothing);
        if (!user_seen) {
            TRY_VOID(steps.rename_no_replace(old, current));
            (void)common::sys::unlink(marker.c_str());
            return std::unexpected(user_seen.error());
        }
        if (*user_seen == Seen::Folder) {
            auto carried = links_to_another_device(user, root) ? carry_link(user, root / "User", steps, journal)
                                                               : move_tree(user, root / "User", steps, &journal);
            if (!carried) {
                bool back = move_back(journal, steps).has_value();
                TRY_VOID(steps.rename_no_replace(old, current));
                if (back) (void)common::sys::unlink(marker.c_str());
                return carried;
            }
        }
    }

    auto placed = steps.rename_no_replace(root, current);
    if (!placed) {
        if (had_current) {
            bool back = move_back(journal, steps).has_value();
            if (steps.rename_no_replace(old, current) && back) (void)common::sys::unlink(marker.c_str());
        }
        return placed;
    }
    (void)common::sys::unlink(marker.c_str());  // the player's files are in `current` now

    TRY_VOID(remove_dir_if_present(new_dir, steps));
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace launcher::installer
