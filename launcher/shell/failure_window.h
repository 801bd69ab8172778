#pragma once
// What stops the start-up, shown in a message window as well as on stderr: a player who starts
// the launcher from a menu has no terminal, and would otherwise see nothing happen at all.
//
// Threads: the main thread.

#include <string>

#include "launcher/shell/app.h"

namespace shell {

// Shows `detail` under `texts.headline` in a modal error window titled `product`, with one button
// labelled `texts.close` (the window's words are all the caller's, none the toolkit's, so that they
// are in one language), and returns once the player has closed it. Starts GTK when it has not
// started; without a display it shows nothing.
void show_start_failure(const std::string& product, const StopTexts& texts, const std::string& detail);

// Ends start-up as the designed stop it is, not as a fault of the program: its line ("error while
// setting up the application: " and `detail`) goes to stderr and to `report`, then the window shows
// `detail` until the player closes it, then the process ends with `main_thread_fatal_exit_code`, as
// a failed main function does: no signal, no core file. `wording` gives the window's words from
// the product's name; none gives "<product> cannot start" and "Close". Where too little processor
// time is left for the window (the kernel would end the process while it shows), there is none.
[[noreturn]] void stop_start(const std::string& product, const StopWording& wording, const StopReport& report,
                             const std::string& detail);

}  // namespace shell
