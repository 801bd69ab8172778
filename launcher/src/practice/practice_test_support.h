#pragma once
// For the practice and configuration-window tests: a data folder of its own with the launcher's
// state managed by a HeadlessApp, the launcher log installed, and the stand-ins at hand.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/shell/headless.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/app/log.h"
#include "testing/event_bound.h"
#include "testing/standins/standins.h"

namespace launcher::testing_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Events = std::vector<std::pair<std::string, Json>>;

inline std::string slurp(const fs::path& path) { return standins::read_file(path); }

class Sandbox {
public:
    explicit Sandbox(std::string name) {
        static int counter = 0;
        dir = fs::temp_directory_path() /
              ("glisso-practice-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        HttpClient::Options options;
        options.user_agent = "test";
        auto client = HttpClient::create(options);
        EXPECT_TRUE(client);
        auto owned = std::make_unique<AppState>(dir, std::nullopt, std::move(*client), Settings{});
        state = owned.get();
        app.handle().manage(std::move(owned));
        // The launcher's own log sits apart from logs/, which some tests break on purpose.
        EXPECT_TRUE(install_log(dir / "launcher-logs"));
    }
    ~Sandbox() {
        // Threads of a run may still hold the folder's files; wait for the run to end.
        wait_idle();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] shell::AppHandle handle() const { return app.handle(); }

    // Emulator and Pelko installed, a disc image chosen: ready for Play.
    void prepare_play() {
        standins::install_dolphin(dir);
        standins::install_pelko(dir);
        make_iso();
    }

    void set_iso(std::optional<std::string> path) { state->settings.lock()->iso_path = std::move(path); }
    fs::path make_iso(const std::string& name = "melee.iso") {
        standins::write_file(dir / name, "GALE01");
        set_iso((dir / name).string());
        return dir / name;
    }
    void write_config(const std::string& file, const std::string& text) {
        standins::write_file(dir / "dolphin" / "User" / "Config" / file, text);
    }

    [[nodiscard]] Events events() const { return app.events(); }
    // Waits until the run or window has sent dolphin-running false.
    bool wait_end(std::chrono::milliseconds timeout = testing_waits::kEventBound) const {
        return app.wait_until(
            [](const auto& deliveries) {
                for (const auto& d : deliveries) {
                    if (d.kind == shell::HeadlessApp::Delivery::Kind::Event && d.event == "dolphin-running" &&
                        d.payload == Json(false))
                        return true;
                }
                return false;
            },
            timeout);
    }
    void wait_idle() const {
        if (state->dolphin_running.load() && !events().empty()) (void)wait_end();
    }

    [[nodiscard]] std::string launcher_log() const { return slurp(dir / "launcher-logs" / "launcher.log"); }
    [[nodiscard]] std::string pelko_log() const { return slurp(dir / "logs" / "pelko.log"); }
    // launcher.log without timestamps: "LEVEL message" per line.
    [[nodiscard]] std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::string text = launcher_log();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (line.size() > 21 && line[20] == ' ') out.push_back(line.substr(21));  // "YYYY-MM-DD HH:MM:SSZ "
        }
        return out;
    }
    [[nodiscard]] bool logged(const std::string& message) const {
        for (const auto& m : log_messages())
            if (m == message) return true;
        return false;
    }

    fs::path dir;
    mutable shell::HeadlessApp app;
    AppState* state = nullptr;
};

}  // namespace launcher::testing_support
