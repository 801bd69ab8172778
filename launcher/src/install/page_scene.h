#pragma once
// Test-only: the practice launcher with the demo bundle's stand-in archives, called the way the
// page calls it (through the dispatcher, the answers and channel messages read from the page's
// delivery queue).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/shell/headless.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/src/install/state_fixture.h"

namespace launcher::installer::testing {

using Answer = std::expected<shell::Json, std::string>;

constexpr std::uint32_t kChannel = 7;

struct PageScene {
    TempDir dir;
    fs::path app_dir = dir / "app";
    fs::path bundle = dir / "practice";
    shell::HeadlessApp page;
    AppState* state = nullptr;

    explicit PageScene(bool with_bundle) {
        // The stand-in archives, as the demo bundle holds them.
        EXPECT_EQ(run_program({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/testing/standins/make_archives.py",
                               bundle.string()}),
                  0);
        write_labels("demo-1", "demo-1");
        auto owned = make_state(app_dir, with_bundle ? std::optional(bundle) : std::nullopt);
        state = owned.get();
        page.handle().manage(std::move(owned));
    }
    void write_labels(const std::string& dolphin, const std::string& pelko) {
        write_file(bundle / "bundle.json", nlohmann::json{{"dolphin", dolphin}, {"pelko", pelko}}.dump());
    }
    Answer call(std::string command, shell::Json args = shell::Json::object()) {
        std::uint64_t id = 0;
        shell::Invoke invoke = page.make_invoke(std::move(command), std::move(args), &id);
        if (!dispatch_command(invoke)) return std::unexpected(std::string("<not dispatched>"));
        auto answer = page.wait_answer(id, std::chrono::seconds(30));
        if (!answer) return std::unexpected(std::string("<no answer>"));
        return *answer;
    }
    Answer install() { return call("install", {{"onEvent", {{"__channel", kChannel}}}}); }
    // The install command's rejection as the page gets it: the text and the cause beside it
    // (empty when it has none); nothing when the install succeeded.
    std::optional<std::pair<std::string, std::string>> install_refusal() {
        std::uint64_t id = 0;
        shell::Invoke invoke = page.make_invoke("install", {{"onEvent", {{"__channel", kChannel}}}}, &id);
        EXPECT_TRUE(dispatch_command(invoke));
        EXPECT_TRUE(page.wait_answer(id, std::chrono::seconds(60)));
        for (const auto& d : page.deliveries())
            if (d.call_id == id && d.kind == shell::HeadlessApp::Delivery::Kind::Reject)
                return std::pair(d.payload.get<std::string>(), d.cause);
        return std::nullopt;
    }
    std::vector<shell::Json> progress() const { return page.channel_messages(kChannel); }
    std::string settings_file() const { return read_file(app_dir / "launcher.json"); }
};

}  // namespace launcher::installer::testing
