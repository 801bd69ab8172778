#pragma once
// The file-system steps of an installation that change what lies where: folder renames, file
// renames, removals and creations. The folder swap and the Pelko swap take them through this
// interface so that tests can make any single step fail and check that the player's data
// survives; production code uses real_fs_steps().
//
// Blocking; one object may be used by one installation at a time.

#include <filesystem>

#include "common/error.h"

namespace launcher::installer {

class FsSteps {
public:
    virtual ~FsSteps() = default;

    // Renames a folder (or any entry) to a name that must not exist yet. Linux's rename would
    // silently replace an empty folder there; this refuses with EEXIST instead.
    [[nodiscard]] virtual common::Result<void> rename_no_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);
    // Renames a non-folder entry, replacing a file (or link) of the same name at `to`.
    [[nodiscard]] virtual common::Result<void> rename_replace(const std::filesystem::path& from,
                                                              const std::filesystem::path& to);
    // Removes a folder with everything in it, never following links; a missing path is success.
    [[nodiscard]] virtual common::Result<void> remove_tree(const std::filesystem::path& path);
    // Creates a folder with its missing parents; an existing folder is success.
    [[nodiscard]] virtual common::Result<void> create_folders(const std::filesystem::path& path);
    // Creates (or truncates) an empty file; whatever is not a plain file at the name (a link, a
    // FIFO, a folder, a second name of another file) is removed first, never written through.
    [[nodiscard]] virtual common::Result<void> create_empty_file(const std::filesystem::path& path);
    // Forces everything written on the file system that holds `folder` to the disk (syncfs): the
    // unpacked files, their folders and the renames of the swap, in one call.
    [[nodiscard]] virtual common::Result<void> sync_disk(const std::filesystem::path& folder);
};

// The plain operating-system steps.
[[nodiscard]] FsSteps& real_fs_steps();

}  // namespace launcher::installer
