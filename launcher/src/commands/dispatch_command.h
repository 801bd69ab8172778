#pragma once
// The launcher's handler of the page's command calls: 21 names, matched exactly. Ten commands run
// synchronously on the thread that delivers the call (the shell's main thread); the other eleven
// are moved whole into a task on the async runtime, which decodes the arguments, runs the body and
// answers. Each command decodes its own arguments; an undecodable argument is rejected with the
// shell's text naming the key and the command, and the body does not run.

#include <span>
#include <string_view>

#include "launcher/shell/shell.h"

namespace launcher {

enum class CommandRun { Sync, Async };

// The names of the 21 commands with how each runs.
struct CommandName {
    std::string_view name;
    CommandRun run;
};
[[nodiscard]] std::span<const CommandName> command_names();

// False, without answering, for a name outside the table. Otherwise the call is taken over and
// answered exactly once: before returning for a synchronous command, from the task for an
// asynchronous one (dispatch returns at once, and nothing waits for or cancels the task).
bool dispatch_command(shell::Invoke& call);

}  // namespace launcher
