#pragma once
// What stops the start-up, shown in a message window as well as on stderr: a player who starts
// the launcher from a menu has no terminal, and would otherwise see nothing happen at all.
//
// Threads: the main thread.

#include <functional>
#include <string>
#include <string_view>

namespace shell {

// Shows `detail` under `headline` in a modal error window titled `product`, and returns once the
// player has closed it. Starts GTK when it has not started; without a display it shows nothing.
void show_start_failure(const std::string& product, const std::string& headline, const std::string& detail);

// Ends start-up: the report goes where every fatal error goes (stderr before the log exists),
// then the window shows `detail` until the player closes it, then the process ends as a fatal
// error of the main thread does. `headline` gives the window's line above the detail from the
// product's name; none gives "<product> cannot start".
[[noreturn]] void stop_start(const std::string& product, const std::function<std::string(std::string_view)>& headline,
                             const std::string& detail);

}  // namespace shell
