#pragma once
// Exchanging an installed folder for a freshly unpacked one by renames, so that an install never
// writes into the folder in use and the previous folder can always be put back.
//
// The emulator swap carries the player's data (the emulator's `User` folder) from the previous
// build into the new one. Every rename it makes while carrying that data is remembered, so that
// after any failure the player's files are moved back exactly where they were before the
// previous folder takes its name again.
//
// All functions block and take no lock; the install command runs them on the blocking pool and
// keeps other installs and emulator runs out meanwhile. File-system changes go through `steps`.

#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.h"
#include "launcher/src/install/fs_steps.h"

namespace launcher::installer {

// One rename made while carrying the player's data, so that it can be undone.
struct MovedEntry {
    std::filesystem::path from;
    std::filesystem::path to;
};
using MoveJournal = std::vector<MovedEntry>;

// Puts `new_dir`'s build (the folder itself, or its one sub-folder holding Glisso_Dolphin.exe)
// in place of `current`, keeping `current` aside as `old` until the exchange worked. The
// player's `User` folder of the previous build is carried into the new build, replacing the new
// build's files of the same names. On failure `current` holds the previous build with the
// player's data as it was. A previous failed install that could not give `old` its name back
// left the player's build there: it is taken back first instead of being removed.
[[nodiscard]] common::Result<void> swap_dolphin_folder(const std::filesystem::path& new_dir,
                                                       const std::filesystem::path& current,
                                                       const std::filesystem::path& old,
                                                       FsSteps& steps = real_fs_steps());

// Whether a file of the unpacked new build still holds exactly what the build's archive put there
// (given the file's path).
using BuildFileCheck = std::function<bool(const std::filesystem::path& file)>;

// A failed roll-back (or a crash while the player's files were being carried) can leave some of
// them in the new build's `User` inside `new_dir`. When the marker of an unfinished carry is
// there, gives `old` its name back if `current` is missing and merges the new build's `User`
// into `current`'s without replacing anything: a file whose name is taken there is dropped with
// the new build when it holds the same bytes, or is the build's own (`build_file`); otherwise it
// is kept beside under a new name. Call before removing `new_dir`; an error means `new_dir` must
// be kept.
[[nodiscard]] common::Result<void> recover_stranded_player_data(const std::filesystem::path& new_dir,
                                                                const std::filesystem::path& current,
                                                                const std::filesystem::path& old,
                                                                FsSteps& steps = real_fs_steps(),
                                                                const BuildFileCheck& build_file = {});

// The marker file of an unfinished carry of the player's data (beside `current`).
[[nodiscard]] std::filesystem::path carrying_marker(const std::filesystem::path& current);

// Moves the contents of `source` into `target` entry by entry: a file (or link) replaces the
// entry of the same name in `target`, a folder is merged into the folder of that name (replacing
// a file or link of that name); everything else in `target` stays. Links are moved as links and
// never followed, on either side. Each rename is appended to `journal` when one is given. The
// emptied source folders stay behind.
[[nodiscard]] common::Result<void> move_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                             FsSteps& steps = real_fs_steps(), MoveJournal* journal = nullptr);

// Undoes the renames of `journal`, newest first, never replacing anything. Tries every entry;
// returns the first error.
common::Result<void> move_back(const MoveJournal& journal, FsSteps& steps = real_fs_steps());

// The entries of `folder` that are folders (links followed), in listing order; unreadable
// entries are skipped. A listing error is returned.
[[nodiscard]] common::Result<std::vector<std::filesystem::path>> list_subfolders(const std::filesystem::path& folder);

// Removes the folder with everything in it; a missing path is success.
[[nodiscard]] common::Result<void> remove_dir_if_present(const std::filesystem::path& path,
                                                         FsSteps& steps = real_fs_steps());

// Removes one file; a missing file is the not-found error.
[[nodiscard]] common::Result<void> delete_file(const std::filesystem::path& path);

// Metadata checks with links followed; any error reading the metadata is false.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);
[[nodiscard]] bool is_folder(const std::filesystem::path& path);
// Without following a link: a real folder, not a link to one.
[[nodiscard]] bool is_real_folder(const std::filesystem::path& path);

}  // namespace launcher::installer
