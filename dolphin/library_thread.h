#pragma once
// The library's own threads. A fatal error on one of them ends that thread only: the body runs
// inside a guard that catches `common::Panic` at the top of the thread, after the report has been
// written and after every `PoisonMutex`/`PoisonRwLock` guard the thread held has poisoned its lock
// on the way out. Nothing else of the process is touched.
//
// The OS keeps 15 bytes of a thread's name; `current_thread_name()` gives the full name for logs.

#include <functional>
#include <string>
#include <thread>

#include "common/error.h"

namespace dolphin_logger {

// Starts `body` on a new thread named `name`. Fails only when the OS refuses the thread; callers
// turn that into their own fatal error text.
[[nodiscard]] common::Result<std::thread> spawn_library_thread(std::string name, std::function<void()> body);

// The full name given to spawn_library_thread, or empty on other threads.
[[nodiscard]] const std::string& current_thread_name() noexcept;

}  // namespace dolphin_logger
