#include "launcher/src/commands/dispatch_command.h"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "common/fatal.h"
#include "launcher/edition/edition.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/app/headroom.h"
#include "launcher/src/app/log.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/practice/launch.h"
#include "launcher/src/app/runtime.h"

namespace launcher {
namespace {

using Decoder = CommandResult (*)(shell::Invoke&);
using CausedDecoder = CausedResult (*)(shell::Invoke&);

AppState& state_of(const shell::Invoke& call) { return call.app().state<AppState>(); }

// Decodes one named argument of a call or passes the shell's rejection text on.
#define ARG(expr)                                               \
    __extension__({                                             \
        auto _arg = (expr);                                     \
        if (!_arg) return std::unexpected(std::move(_arg).error()); \
        std::move(_arg).value();                                \
    })

CausedResult run_set_dolphin_settings(shell::Invoke& call) {
    AppState& state = state_of(call);
    const Json raw = ARG(call.json_arg("settings"));
    auto settings = parse_dolphin_settings(raw);
    if (!settings) return std::unexpected(call.invalid_arg_text("settings", settings.error()));
    return set_dolphin_settings(state, *settings);
}

CausedResult run_launch(shell::Invoke& call) {
    AppState& state = state_of(call);
    const Json raw = ARG(call.json_arg("mode"));
    auto mode = parse_launch_mode(raw);
    if (!mode) return std::unexpected(call.invalid_arg_text("mode", mode.error()));
    return launch(call.app(), state, *mode);
}

// The service commands answer null without a request when the launcher is built offline.
template <CommandResult (*Body)(AppState&)>
CommandResult run_online(shell::Invoke& call) {
    AppState& state = state_of(call);
    if (!build_online()) return Json(nullptr);
    return Body(state);
}

struct Command {
    std::string_view name;
    CommandRun run;
    Decoder decode_and_run;
    CausedDecoder decode_and_run_caused = nullptr;  // instead, for a body whose refusals carry a cause
};

constexpr std::array<Command, 21> COMMANDS{{
    {"get_state", CommandRun::Sync, [](shell::Invoke& c) { return get_state(state_of(c)); }},
    {"set_language", CommandRun::Sync, nullptr,
     [](shell::Invoke& c) -> CausedResult {
         AppState& state = state_of(c);
         return set_language(state, ARG(c.string_arg("language")));
     }},
    {"login", CommandRun::Async, nullptr,
     [](shell::Invoke& c) -> CausedResult {
         AppState& state = state_of(c);
         return login(c.app(), state, ARG(c.channel_arg("onEvent")));
     }},
    {"reopen_login", CommandRun::Sync, [](shell::Invoke& c) { return reopen_login(c.app(), state_of(c)); }},
    {"cancel_login", CommandRun::Sync, [](shell::Invoke& c) { return cancel_login(state_of(c)); }},
    {"logout", CommandRun::Sync, nullptr, [](shell::Invoke& c) { return logout(state_of(c)); }},
    {"pick_iso", CommandRun::Async, [](shell::Invoke& c) { return pick_iso(c.app()); }},
    {"check_iso", CommandRun::Async, nullptr,
     [](shell::Invoke& c) -> CausedResult { return check_iso(ARG(c.string_arg("path"))); }},
    {"save_iso", CommandRun::Sync, nullptr,
     [](shell::Invoke& c) -> CausedResult {
         AppState& state = state_of(c);
         return save_iso(state, ARG(c.string_arg("path")));
     }},
    {"install", CommandRun::Async, nullptr,
     [](shell::Invoke& c) -> CausedResult {
         AppState& state = state_of(c);
         return install(state, ARG(c.channel_arg("onEvent")));
     }},
    {"check_update", CommandRun::Async, nullptr, [](shell::Invoke& c) { return check_update(state_of(c)); }},
    {"check_launcher_update", CommandRun::Async,
     [](shell::Invoke& c) { return check_launcher_update(c.app(), state_of(c)); }},
    {"install_launcher_update", CommandRun::Async, nullptr,
     [](shell::Invoke& c) -> CausedResult {
         AppState& state = state_of(c);
         return install_launcher_update(c.app(), state, ARG(c.channel_arg("onEvent")));
     }},
    {"dolphin_settings", CommandRun::Sync, nullptr,
     [](shell::Invoke& c) -> CausedResult { return dolphin_settings(state_of(c)); }},
    {"set_dolphin_settings", CommandRun::Sync, nullptr, run_set_dolphin_settings},
    {"launch", CommandRun::Sync, nullptr, run_launch},
    {"player_stats", CommandRun::Async, run_online<player_stats>},
    {"duo_state", CommandRun::Async, run_online<duo_state>},
    {"duo_invite", CommandRun::Async, run_online<duo_invite>},
    {"duo_leave", CommandRun::Async, run_online<duo_leave>},
    {"open_web", CommandRun::Sync,
     [](shell::Invoke& c) -> CommandResult { return open_web(c.app(), ARG(c.string_arg("path"))); }},
}};

#undef ARG

// The commands that make the launcher or the web engine start threads or processes: a practice run
// or a configuration window (launch), the installs, the file dialog (pick_iso) and the sign-in.
constexpr std::string_view STARTING_COMMANDS[] = {"launch", "install", "install_launcher_update", "pick_iso", "login"};

constexpr std::array<CommandName, 21> NAMES = [] {
    std::array<CommandName, 21> names{};
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) names[i] = {COMMANDS[i].name, COMMANDS[i].run};
    return names;
}();

// Runs a command and sends its answer. A body that throws a standard exception still answers, with
// its text (memory the system did not give is its shortage). Anything else but a fatal error (which must go on ending the process) ends the command
// without an answer, which the shell turns into its own rejection when the call is dropped: that
// is how a body that ends the application (AppHandle::exit) leaves a test shell.
void run_and_answer(const Command& command, shell::Invoke& call) {
    CausedResult result = std::unexpected(CausedRefusal(std::string()));
    try {
        if (command.decode_and_run_caused)
            result = command.decode_and_run_caused(call);
        else if (CommandResult plain = command.decode_and_run(call); plain)
            result = std::move(*plain);
        else
            result = std::unexpected(CausedRefusal(std::move(plain).error()));
    } catch (const std::exception&) {
        result = std::unexpected(caused_refusal(installer::thrown_failure(std::current_exception())));
    } catch (const common::Panic&) {
        throw;
    } catch (...) {
        return;
    }
    if (result) {
        call.responder().resolve(std::move(*result));
    } else {
        CausedRefusal refusal = std::move(result).error();
        call.responder().reject(std::move(refusal.text), refusal.cause, refusal.detail);
    }
}

}  // namespace

std::span<const CommandName> command_names() { return NAMES; }

bool dispatch_command(shell::Invoke& call) {
    const Command* command = nullptr;
    for (const Command& c : COMMANDS)
        if (c.name == call.command()) command = &c;
    if (!command) return false;

    // Without the room the web engine keeps for itself, a thread or process started now could
    // leave it none, and it would end the launcher: nothing is started, and the page is told.
    if (std::ranges::find(STARTING_COMMANDS, command->name) != std::end(STARTING_COMMANDS))
        if (const auto shortage = short_of_room()) {
            log_line(LogLevel::Error, fmt::format("{}: {}: {}", command->name, shortage->detail, shortage->text));
            call.responder().reject(shortage->text, installer::cause_code(installer::FailureCause::SystemLimit),
                                    shortage->detail);
            return true;
        }

    if (command->run == CommandRun::Sync) {
        run_and_answer(*command, call);
        return true;
    }
    if (command->name == "login") {
        // A cancel sent right after this call must survive the sign-in's start, so the stale flag
        // is cleared here, before the task exists. A sign-in already running keeps its cancel.
        AppState& state = state_of(call);
        if (!state.login_running.load(std::memory_order_seq_cst))
            state.login_cancel.store(false, std::memory_order_seq_cst);
    }
    struct Task {
        const Command* command;
        shell::Invoke call;
        void operator()() { run_and_answer(*command, call); }
    };
    Task task{command, std::move(call)};
    // A refused task is still ours: its call is answered here, and the launcher goes on.
    // A thread the system refused is worded as its shortage (the system's code names it).
    if (auto started = spawn_task(std::move(task)); !started)
        task.call.responder().reject(started.error().text(),
                                     installer::cause_code(installer::os_error_cause(started.error().os_code())));
    return true;
}

}  // namespace launcher
