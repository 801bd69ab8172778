#pragma once
// The per-process limits. A shell's `ulimit` may leave a soft limit far below the hard one, and the
// web engine, GLib and the script engine abort under several of them rather than fail: a program
// of that kind takes the hard limit of every resource for itself at start, before any library
// opens or maps anything, and gives the children it starts the soft limits it found, as programs
// started from the same shell would have had. Every resource the system has is raised, not a list
// of those known to matter, so that one added later cannot be missed; only the size of a core
// file stays as found, as it is no room the program needs but what a crash would leave behind,
// and the stack goes no further than it needs (`stack_raised_to`).
//
// Threads: `raise_process_limits` once, on the main thread, before any other thread exists; the
// rest from any thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "common/error.h"

namespace common {

// The resources the system has: 0 to `resource_count` - 1.
inline constexpr int resource_count = RLIMIT_NLIMITS;

// Whether `raise_process_limits` takes the hard limit of `resource` (all but the core file's size).
[[nodiscard]] constexpr bool raised_at_start(int resource) { return resource != RLIMIT_CORE; }

// The main thread's stack is raised no further than the usual 8 MiB (or the hard limit, when
// lower): a program started from here keeps the stack limit it inherits, as the kernel writes the
// limit the program's start found back once the program is set up, over a change made meanwhile.
inline constexpr rlim_t stack_raised_to = rlim_t{8} << 20;

// The soft limit `raise_process_limits` gives `resource` that was found at {`soft`, `hard`}.
[[nodiscard]] constexpr rlim_t raised_limit(int resource, rlim_t soft, rlim_t hard) {
    if (!raised_at_start(resource) || soft >= hard) return soft;
    if (resource == RLIMIT_STACK) return soft >= stack_raised_to ? soft : std::min(hard, stack_raised_to);
    return hard;
}

// Each soft limit below its hard limit raised to the hard limit; the soft limits found are kept for
// `give_back_process_limits`. Where the system refuses, that limit stays as it was.
void raise_process_limits();

// Sets the soft limits of the started child `child` back to those this process started with,
// where `raise_process_limits` raised them, and its process limit below this process's by the
// tasks kept (`keep_tasks_from_children`). The child runs the few instants between its start and
// this call with the raised limits, which is harmless: a soft limit matters only to a process
// that has reached it. A child that has already ended, or that changed its user, is left alone.
void give_back_process_limits(pid_t child);

// From now on, `give_back_process_limits` holds a child to `tasks` processes and threads fewer than
// this process's own process limit (where that is finite): the user's tasks are counted together,
// and what a child starts later must not take those this process keeps for itself.
void keep_tasks_from_children(rlim_t tasks);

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

// This process's address space and its data (the private writable memory RLIMIT_DATA counts), in
// bytes, as the kernel counts them against RLIMIT_AS and RLIMIT_DATA (read from /proc).
struct MemoryInUse {
    std::size_t address_space = 0;
    std::size_t data = 0;
};
[[nodiscard]] Result<MemoryInUse> memory_in_use();

}  // namespace common
