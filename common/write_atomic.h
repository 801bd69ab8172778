#pragma once
// Whole-file rewrites that a crash or power loss cannot leave half-done: the bytes go to the
// sibling "<name>.tmp", which is fsync'ed and renamed over the target; then the folder is
// fsync'ed; a write that fails before the temporary has the target's name removes the temporary
// again (the target stays as it was). Writers of one target are serialised, within the process by a mutex per path and
// across processes by an advisory lock (flock) on the temporary file held from before its first
// byte is written until the folder is synced, so two writers never fill, truncate or rename each
// other's temporary file. The lock binds only writers that use this function (two launchers,
// or the launcher and the library); other programs are not held back by it.
//
// The wait for another writer is bounded: a writer that stops while holding the lock (a stopped
// or hung process) makes the others fail after `lock_wait` with a text that says so, instead of
// holding them for ever. The temporary is always created anew (never an existing file, never
// through a link); what stands at "<name>.tmp" is cleared first without being written through or
// followed: a temporary left by a writer that stopped, a link (its target stays untouched), a
// FIFO, a device, a second name of another file, a folder (removed with its content, links in it
// not followed), so that nothing left at that name can make every later save fail.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

enum class FileMode {
    Normal,      // 0644 before the umask
    Credential,  // 0600: the file holds a secret (user.json)
};

inline constexpr std::chrono::milliseconds kWriterWait{10'000};

[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        FileMode mode = FileMode::Normal);
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode,
                                        std::chrono::milliseconds lock_wait);

// Takes away "<target>.tmp" when a writer that stopped (a crash, a kill before its rename) left
// it: a live writer's lock is waited for (up to `lock_wait`), after which its temporary has
// become the target and nothing is removed. Anything else at the name goes too, as for a write.
// A missing temporary, or a missing folder, is success.
[[nodiscard]] Result<void> remove_stale_temporary(const std::filesystem::path& target,
                                                  std::chrono::milliseconds lock_wait = kWriterWait);

}  // namespace common
