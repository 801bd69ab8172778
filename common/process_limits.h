#pragma once
// The per-process limits the web engine, GLib and the script engine abort under, rather than fail:
// open files, address space, processes and threads (counted for the user), and the size of a file
// written. A shell's `ulimit` may leave a soft limit far below the hard one: a program of that
// kind takes the hard limit for itself at start, before any library opens or maps anything, and
// gives the children it starts the soft limits it found, as programs started from the same shell
// would have had.
//
// Threads: `raise_process_limits` once, on the main thread, before any other thread exists; the
// rest from any thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "common/error.h"

namespace common {

// The limits above (RLIMIT_NOFILE, RLIMIT_AS, RLIMIT_NPROC, RLIMIT_FSIZE).
inline constexpr int raised_limits[] = {RLIMIT_NOFILE, RLIMIT_AS, RLIMIT_NPROC, RLIMIT_FSIZE};

// Each soft limit of `raised_limits` raised to its hard limit; the soft limits found are kept for
// `give_back_process_limits`. Where the system refuses, that limit stays as it was.
void raise_process_limits();

// Sets the soft limits of the started child `child` back to those this process started with,
// where `raise_process_limits` raised them. The child runs the few instants between its start and
// this call with the raised limits, which is harmless: a soft limit matters only to a process
// that has reached it. A child that has already ended, or that changed its user, is left alone.
void give_back_process_limits(pid_t child);

// The soft limit of `resource` now in force; none when it is unlimited (or cannot be read).
[[nodiscard]] std::optional<rlim_t> soft_limit(int resource);

// The soft limit on open files now in force.
[[nodiscard]] std::size_t open_file_limit();

// How many of `wanted` more descriptors this process can have now, found by taking them (and
// giving them back at once), so that it holds wherever /proc is missing; fewer than `wanted`
// only when the soft limit stops it. Another refusal (the system's own table full) is its error.
[[nodiscard]] Result<std::size_t> free_descriptors(std::size_t wanted);

// How many processes and threads run under this process's real user, as the kernel counts them
// against RLIMIT_NPROC (read from /proc).
[[nodiscard]] Result<std::size_t> user_tasks();

}  // namespace common
