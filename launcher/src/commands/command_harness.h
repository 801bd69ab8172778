#pragma once
// A headless shell with an AppState in its state store, for tests that call commands the way the
// page does: through dispatch_command, with answers read from the page's delivery queue.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "launcher/shell/headless.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/command_test_support.h"
#include "launcher/src/commands/dispatch_command.h"

namespace launcher::testing {

using Answer = std::expected<shell::Json, std::string>;

class CommandHarness {
public:
    CommandHarness() {
        auto client = HttpClient::create({});
        if (!client) std::abort();
        auto owned = std::make_unique<AppState>(dir.path(), std::nullopt, std::move(*client), Settings{});
        state = owned.get();
        app.handle().manage(std::move(owned));
    }

    // Dispatches `command`; the id of the call, or none when the dispatcher did not take it.
    std::optional<std::uint64_t> dispatch(std::string command, shell::Json args = shell::Json::object()) {
        std::uint64_t id = 0;
        shell::Invoke call = app.make_invoke(std::move(command), std::move(args), &id);
        if (!dispatch_command(call)) return std::nullopt;
        return id;
    }

    // Whether call `id` has been answered yet (without waiting).
    bool answered(std::uint64_t id) const {
        for (const auto& d : app.deliveries())
            if (d.call_id == id && (d.kind == shell::HeadlessApp::Delivery::Kind::Resolve ||
                                    d.kind == shell::HeadlessApp::Delivery::Kind::Reject))
                return true;
        return false;
    }

    // Dispatches and waits for the answer.
    Answer call(std::string command, shell::Json args = shell::Json::object()) {
        const auto id = dispatch(command, std::move(args));
        if (!id) return std::unexpected("<not dispatched: " + command + ">");
        auto answer = app.wait_answer(*id);
        if (!answer) return std::unexpected("<no answer: " + command + ">");
        return *answer;
    }

    ScratchDir dir;
    shell::HeadlessApp app;
    AppState* state = nullptr;  // owned by the shell's state store
};

}  // namespace launcher::testing
