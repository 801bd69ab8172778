#pragma once
// Removing an entry of a folder of ours, whatever stands there, without following a symbolic
// link anywhere. A link, a FIFO, a socket, a device or a file loses this one name only: what a
// link points to is never opened or touched. A folder is emptied through descriptors opened
// relative to it (never through a path, which a link swapped in meanwhile could lead elsewhere),
// deepest entries first, and then removed; it never reaches into another file system (a mount
// inside fails with EXDEV and is left in place). Blocking; any thread.

#include <string>
#include <vector>

#include "common/error.h"

namespace common {

// Removes `name` in the folder open as `dir_fd`. A missing entry keeps its ENOENT
// (Error::is_not_found). On a failure part of a folder's content may already be gone.
[[nodiscard]] Result<void> remove_entry_at(int dir_fd, const std::string& name);

// The names in the folder open as `dir_fd` (without "." and ".."), read through a descriptor of
// their own so that `dir_fd` stays usable for the *at calls.
[[nodiscard]] Result<std::vector<std::string>> folder_entries(int dir_fd);

}  // namespace common
