#pragma once
// For the tests of the launcher's real window: the program's own context, setup hook and commands
// run in the test's process on the test's X display, over a data folder the test makes, and the
// page's script is run from the test (the shell's test seam). Include from test sources only.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/shell/app.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/app/startup.h"
#include "testing/event_bound.h"
#include "testing/shell/wait_watch.h"
#include "testing/shell/x11_tools.h"

namespace launcher {

class LauncherWindowTestBase : public ::testing::Test {
protected:
    // A fresh folder named after `name` and the process; in it, the data folder (XDG_DATA_HOME)
    // with an installed stand-in emulator and `settings` as launcher.json.
    void make_data(const std::string& name, const std::string& settings) {
        work_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(work_);
        const std::filesystem::path app_dir = work_ / "data" / "tandro-hq";
        for (const std::filesystem::path& file : {dolphin_exe_path(app_dir), pelko_python_path(app_dir)}) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "stand-in";
        }
        std::ofstream(app_dir / "launcher.json") << settings;
        ::setenv("XDG_DATA_HOME", (work_ / "data").c_str(), 1);
    }

    // Builds the program's application with its web view's data in the work folder and starts it.
    void start() {
        shell::Context context = generate_context();
        context.data_dir = work_ / "webview";
        shell::Builder builder;
        builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
        builder.setup(setup).invoke_handler(command_handler());
        // Opening the display and starting (the windows made, the launcher's setup run) wait for
        // nothing the test gave a bound to: the watch gives them one.
        auto app = watch_.watched("the display to open", std::chrono::seconds(60),
                                  [&] { return builder.build(std::move(context)); });
        ASSERT_TRUE(app) << app.error();
        app_.emplace(std::move(*app));
        watch_.watched("the application to start", std::chrono::seconds(60), [&] { app_->start(); });
    }
    // start(), then waits for the window to be shown (a minute at most: far above a loaded
    // machine's slowest) and keeps its X id.
    void start_shown() {
        start();
        const std::chrono::seconds bound(60);
        ASSERT_TRUE(watch_.watched("the window to be shown", bound, [&] {
            return app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, bound);
        }));
        window_ = std::to_string(*app_->native_window_id("main"));
    }

    void TearDown() override {
        // Closing the windows waits for nothing the test gave a bound to either.
        watch_.watched("the windows to close", std::chrono::seconds(60), [&] { app_.reset(); });
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }

    nlohmann::json eval(const std::string& body) {
        const std::chrono::seconds bound(10);
        auto value = watch_.watched("the page's answer to " + shown_script(body), bound,
                                    [&] { return app_->evaluate("main", body, bound); });
        if (!value) return "error: " + value.error();
        return nlohmann::json::parse(*value, nullptr, false);
    }
    void idle(std::chrono::milliseconds time) {
        watch_.watched("the event loop's " + std::to_string(time.count()) + " ms", time,
                       [&] { return app_->pump_until([] { return false; }, time); });
    }
    // Runs the event loop until `done` (which the watch names `what`) holds, or until the page's
    // script `body` answers true.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = testing_waits::kEventBound,
               const std::string& what = "the test's condition") {
        return watch_.watched(what, limit, [&] {
            return app_->pump_until([&] { return done() || (idle(std::chrono::milliseconds(50)), false); }, limit);
        });
    }
    bool until(const std::string& body, std::chrono::milliseconds limit = testing_waits::kEventBound) {
        return until([&] { return eval(body) == true; }, limit, shown_script(body) + " to answer true");
    }
    // A script as the watch names it: its first line's start.
    static std::string shown_script(const std::string& body) {
        std::string line = body.substr(0, body.find('\n'));
        if (line.size() > 100) line = line.substr(0, 100) + "...";
        return "`" + line + "`";
    }

    testing_shell::Geometry geometry() {
        return testing_shell::window_geometry(std::stoull(window_)).value_or(testing_shell::Geometry{});
    }
    // The window as it is on the screen (the toolkit's popups over it included), into
    // page-artifacts as `name`.png.
    void screenshot(const std::string& name) {
        const std::filesystem::path dir = std::filesystem::path(GLISSO_BINARY_DIR) / "page-artifacts";
        std::filesystem::create_directories(dir);
        const auto g = geometry();
        (void)testing_shell::command_output(fmt::format("import -window root -crop {}x{}+{}+{} {}", g.width, g.height,
                                                        g.x, g.y, (dir / (name + ".png")).string()));
    }

    testing_shell::WaitWatch watch_;
    std::filesystem::path work_;
    std::optional<shell::App> app_;
    std::string window_;
};

}  // namespace launcher
