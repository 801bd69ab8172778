#pragma once
// The room the web engine keeps for itself during the session. The web engine (the launcher's own
// process, and its web and network processes) aborts, rather than fails, when it cannot start a
// thread, open a descriptor or map memory, and what the launcher starts counts against the same
// limits: processes and threads against the user's, descriptors and memory against the launcher's
// own. So before a command makes the launcher or the web engine start threads or processes (Play,
// the emulator's configuration windows, installs, the file dialog, sign-in), the room left is
// looked at, and too little refuses the command as the system's shortage before anything starts.
// The programs the launcher starts are held to less than the launcher by their process limit
// (common::keep_tasks_from_children), so that what they start later cannot take the reserve.
//
// Threads: any.

#include <cstddef>
#include <optional>
#include <string>

namespace launcher {

struct Reserve {
    std::size_t tasks = 0;          // processes and threads of the user (not held against the superuser)
    std::size_t descriptors = 0;    // open files of the launcher
    std::size_t address_space = 0;  // bytes of the launcher's address space
    std::size_t data = 0;           // bytes of the launcher's data memory
};

// What the web engine was seen to take during a session, with a margin (headroom.cpp).
extern const Reserve web_engine_reserve;

// A limit that leaves too little: `text` is the system's text for that shortage (the failure's
// text, which the page words as "systemLimit"), `detail` says which limit and by how much.
struct Shortage {
    std::string text;
    std::string detail;
};

// The first limit that leaves less than `reserve` beyond what is in use now, or none.
[[nodiscard]] std::optional<Shortage> short_of_room(const Reserve& reserve = web_engine_reserve);

}  // namespace launcher
