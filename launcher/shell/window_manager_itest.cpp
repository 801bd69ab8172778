// The shell's frameless window under a real window manager (openbox in Xvfb): minimise and
// restore (a practice run does both), the maximise toggle, a move started by a drag, and the
// minimum size, which only a window manager enforces.

#include <gtest/gtest.h>

#include "launcher/shell/app.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/test_window.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing_shell::command_output;

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_window_manager());
        Context context;
        context.product_name = "Window test";
        context.version = "0.0.1";
        context.windows = {testing_shell::launcher_shaped_window("window test")};
        context.assets = std::make_shared<testing_shell::DirAssets>(testing_shell::pages_dir());
        auto app = Builder().build(std::move(context));
        ASSERT_TRUE(app) << app.error();
        app_.emplace(std::move(*app));
        app_->start();
        ASSERT_TRUE(app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, 10s));
        id_ = std::to_string(*app_->native_window_id("main"));
        ASSERT_TRUE(wait([&] { return state() == "Normal"; })) << state();
        window_.emplace(*app_->handle().get_window("main"));
    }

    void TearDown() override { app_.reset(); }

    // Runs the event loop until `done` holds (the window manager answers asynchronously).
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return app_->pump_until(
            [&] {
                app_->pump_until([] { return false; }, 50ms);
                return done();
            },
            limit);
    }
    std::string xprop(const std::string& property) {
        return command_output("xprop -id " + id_ + " " + property).value_or("");
    }
    // "Normal" or "Iconic", as the window manager set it.
    std::string state() {
        const std::string text = xprop("WM_STATE");
        const auto at = text.find("window state: ");
        return at == std::string::npos ? "" : text.substr(at + 14, text.find('\n', at) - at - 14);
    }
    bool maximized() {
        const std::string text = xprop("_NET_WM_STATE");
        return text.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               text.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    }
    testing_shell::Geometry geometry() { return testing_shell::window_geometry(std::stoull(id_)).value_or(testing_shell::Geometry{}); }

    std::optional<App> app_;
    std::optional<Window> window_;
    std::string id_;
};

TEST_F(WindowManagerTest, MinimisesAndComesBackFocused) {
    window_->minimize();
    ASSERT_TRUE(wait([&] { return state() == "Iconic"; })) << state();
    window_->unminimize();
    window_->set_focus();
    ASSERT_TRUE(wait([&] { return state() == "Normal"; })) << state();
    EXPECT_TRUE(wait([&] {
        auto active = command_output("xprop -root _NET_ACTIVE_WINDOW");
        return active && std::stoull(active->substr(active->rfind(' ') + 1), nullptr, 16) == std::stoull(id_);
    }));
}

TEST_F(WindowManagerTest, MaximiseTogglesToTheScreenAndBack) {
    const auto screen = testing_shell::screen_geometry().value();
    window_->toggle_maximize();
    ASSERT_TRUE(wait([&] { return maximized() && geometry().width == screen.width; })) << xprop("_NET_WM_STATE");
    EXPECT_EQ(geometry().height, screen.height);
    window_->toggle_maximize();
    ASSERT_TRUE(wait([&] { return !maximized() && geometry().width == 960; })) << xprop("_NET_WM_STATE");
    EXPECT_EQ(geometry().height, 780);
}

TEST_F(WindowManagerTest, DragWithTheButtonHeldMovesTheWindow) {
    const auto before = geometry();
    const std::string x = std::to_string(before.x + 300), y = std::to_string(before.y + 18);
    ASSERT_TRUE(command_output("xdotool mousemove " + x + " " + y + " mousedown 1"));
    wait([] { return false; }, 300ms);
    // What the page's title bar asks for on a left press of its empty area.
    window_->start_dragging();
    wait([] { return false; }, 300ms);
    for (int step = 1; step <= 4; ++step) {
        (void)command_output("xdotool mousemove " + std::to_string(before.x + 300 + 30 * step) + " " +
                             std::to_string(before.y + 18 + 20 * step));
        wait([] { return false; }, 100ms);
    }
    ASSERT_TRUE(command_output("xdotool mouseup 1"));
    EXPECT_TRUE(wait([&] {
        const auto now = geometry();
        return now.x == before.x + 120 && now.y == before.y + 80;
    })) << geometry().x << "," << geometry().y << " from " << before.x << "," << before.y;
    EXPECT_EQ(geometry().width, 960);
}

TEST_F(WindowManagerTest, CannotBeMadeSmallerThanTheMinimum) {
    EXPECT_NE(xprop("WM_NORMAL_HINTS").find("program specified minimum size: 760 by 560"), std::string::npos);
    ASSERT_TRUE(command_output("xdotool windowsize " + id_ + " 500 400"));
    wait([] { return false; }, 1s);
    auto now = geometry();
    EXPECT_EQ(std::pair(now.width, now.height), std::pair(760, 560));
    // Above the minimum, a size is taken as asked.
    ASSERT_TRUE(command_output("xdotool windowsize " + id_ + " 800 600"));
    EXPECT_TRUE(wait([&] { return geometry().width == 800 && geometry().height == 600; }));
}

}  // namespace
}  // namespace shell
