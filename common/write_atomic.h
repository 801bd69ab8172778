#pragma once
// Whole-file rewrites that a crash or power loss cannot leave half-done: the bytes go to the
// sibling "<name>.tmp", which is fsync'ed and renamed over the target; then the folder is
// fsync'ed. Writers of one target path are serialised by a process-wide mutex for that path, so
// two writers never rename each other's temporary file.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

enum class FileMode {
    Normal,      // 0644 before the umask
    Credential,  // 0600: the file holds a secret (user.json)
};

[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        FileMode mode = FileMode::Normal);

}  // namespace common
