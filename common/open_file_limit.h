#pragma once
// How many files the process may hold open. The usual soft limit (1024, or whatever a shell's
// `ulimit -n` left) is far below the hard one, and the web engine and GLib assert, rather than
// fail, when a descriptor cannot be had: a program of that kind takes the hard limit for itself
// at start, before any library opens anything, and gives the children it starts the soft limit it
// found, as a program started from the same shell would have had.
//
// Threads: `raise_open_file_limit` once, on the main thread, before any other thread exists; the
// rest from any thread.

#include <sys/types.h>

#include <cstddef>

#include "common/error.h"

namespace common {

// The soft limit on open files raised to the hard limit; the soft limit found is kept for
// `give_back_open_file_limit`. Where the system refuses, the limit stays as it was.
void raise_open_file_limit();

// Sets the soft limit of the started child `child` back to the one this process started with,
// when `raise_open_file_limit` raised it. The child runs the few instants between its start and
// this call with the raised limit, which is harmless: a soft limit matters only to a process
// that has opened that many files. A child that has already ended, or that changed its user, is
// left alone.
void give_back_open_file_limit(pid_t child);

// The soft limit on open files now in force.
[[nodiscard]] std::size_t open_file_limit();

// How many of `wanted` more descriptors this process can have now, found by taking them (and
// giving them back at once), so that it holds wherever /proc is missing; fewer than `wanted`
// only when the soft limit stops it. Another refusal (the system's own table full) is its error.
[[nodiscard]] Result<std::size_t> free_descriptors(std::size_t wanted);

}  // namespace common
