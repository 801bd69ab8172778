#pragma once
// What stops the start-up, shown in a message window as well as on stderr: a player who starts
// the launcher from a menu has no terminal, and would otherwise see nothing happen at all.
//
// Threads: the main thread, with GTK initialised (a display is open).

#include <string>

namespace shell {

// Shows `detail` under the line "<product> cannot start" in a modal error window titled
// `product`, and returns once the player has closed it.
void show_start_failure(const std::string& product, const std::string& detail);

}  // namespace shell
