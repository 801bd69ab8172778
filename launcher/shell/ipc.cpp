// The page's calls as they arrive from a web view: decoding, the capability and the shell's own
// window commands.

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "launcher/shell/core.h"

namespace shell {

namespace {

// The only shell commands answered here. A granted shell name that is not in this table, such as
// window:set_size, still falls through to the rejection below.
constexpr std::array<std::pair<std::string_view, WindowOp>, 4> window_commands{{
    {"window:minimize", WindowOp::Minimize},
    {"window:toggle_maximize", WindowOp::ToggleMaximize},
    {"window:close", WindowOp::Close},
    {"window:start_dragging", WindowOp::StartDragging},
}};

// A call's id must be a non-negative integer. An id of -1, 1.5 or a string, or no id at all, gives
// nullopt, and receive then drops the message because no answer can name it.
std::optional<std::uint64_t> call_id(const Json& message) {
    auto it = message.find(std::string("id"));
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

void ShellCore::receive(std::uint64_t page, std::string_view text, const Capability& capability,
                        const CommandHandler& handler) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return;  // nothing to answer to
    const Json& message = *parsed;
    auto id = call_id(message);
    if (!id) return;

    auto cmd_it = message.find(std::string("cmd"));
    auto args_it = message.find(std::string("args"));
    std::string command = (cmd_it != message.end() && cmd_it->is_string()) ? cmd_it->get<std::string>() : "";
    Json args = (args_it != message.end()) ? *args_it : Json::object();
    // The invoke is built before the checks so that each rejection still reaches the page with its
    // id. Missing or null args become an empty object, so {"id":2,"cmd":"get_state"} is a valid
    // call.
    Invoke invoke = make_invoke(page, *id, command, args.is_null() ? Json::object() : args);
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        invoke.responder().reject("invalid call: the command name is not a text");
        return;
    }
    if (!invoke.args().is_object()) {
        invoke.responder().reject(fmt::format("invalid call of command `{}`: the arguments are not an object", command));
        return;
    }

    if (capability.allows_shell(command)) {
        for (const auto& [name, op] : window_commands) {
            if (name != command) continue;
            // A page with no window of its own still gets a null resolve; only the operation is
            // skipped.
            if (auto label = page_window(page)) backend_->window_op(*label, op);
            invoke.responder().resolve(nullptr);
            return;
        }
    }
    if (command.find(':') != std::string::npos) {
        // A command of the shell itself (a window, dialog, opener or updater operation) that the
        // page's capability does not grant.
        invoke.responder().reject(fmt::format("command {} not allowed by the page's capability", command));
        return;
    }
    // An allowed command that the handler declines by returning false gets the same "not found"
    // answer as an unknown one.
    if (!capability.allows_app(command) || !handler || !handler(invoke)) {
        invoke.responder().reject(fmt::format("command {} not found", command));
    }
}

}  // namespace shell
