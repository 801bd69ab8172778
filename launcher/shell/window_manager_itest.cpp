// The shell's frameless window under a real window manager (openbox in Xvfb): minimise and
// restore (a practice run does both), the maximise toggle, a move started by a drag, the
// minimum size, which only a window manager enforces, and a screen smaller than the window.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "launcher/shell/app.h"
#include "testing/event_bound.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/test_window.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing_shell::command_output;
using testing_waits::kEventBound;

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_window_manager(screen_));
        if (testing_shell::private_screen() != screen_)
            GTEST_SKIP() << "this process's display has another screen; run the test in a process of its own (ctest does)";
        Context context;
        context.product_name = "Window test";
        context.version = "0.0.1";
        context.windows = {testing_shell::launcher_shaped_window("window test")};
        context.assets = std::make_shared<testing_shell::DirAssets>(testing_shell::pages_dir());
        auto app = Builder().build(std::move(context));
        ASSERT_TRUE(app) << app.error();
        app_.emplace(std::move(*app));
        app_->start();
        ASSERT_TRUE(app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, kEventBound));
        id_ = std::to_string(*app_->native_window_id("main"));
        ASSERT_TRUE(wait([&] { return state() == "Normal"; })) << state();
        window_.emplace(*app_->handle().get_window("main"));
    }

    void TearDown() override { app_.reset(); }

    // Runs the event loop until `done` holds (the window manager answers asynchronously).
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventBound) {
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
    // The whole screen, to look at: page-artifacts in the build folder.
    void screenshot(const std::string& name) {
        const auto dir = std::filesystem::path(GLISSO_BINARY_DIR) / "page-artifacts";
        std::filesystem::create_directories(dir);
        (void)command_output("import -window root " + (dir / (name + ".png")).string());
    }
    testing_shell::Geometry geometry() { return testing_shell::window_geometry(std::stoull(id_)).value_or(testing_shell::Geometry{}); }

    std::string screen_ = "1280x1024x24";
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

TEST_F(WindowManagerTest, DragMovesTheWindowAsFarAsThePointerWentFromThePress) {
    const auto before = geometry();
    const int x = before.x + 300, y = before.y + 18;
    ASSERT_TRUE(command_output(fmt::format("xdotool mousemove {} {} mousedown 1", x, y)));
    wait([] { return false; }, 300ms);
    // The page's title bar asks for the move only once the pointer has gone a few pixels with
    // the button held; that way counts as much as the rest.
    for (int step = 1; step <= 2; ++step) {
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + 6 * step, y + 4 * step));
        wait([] { return false; }, 100ms);
    }
    window_->start_dragging();
    wait([] { return false; }, 300ms);
    for (int step = 1; step <= 4; ++step) {
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + 12 + 30 * step, y + 8 + 20 * step));
        wait([] { return false; }, 100ms);
    }
    ASSERT_TRUE(command_output("xdotool mouseup 1"));
    EXPECT_TRUE(wait([&] {
        const auto now = geometry();
        return now.x == before.x + 132 && now.y == before.y + 88;
    })) << geometry().x << "," << geometry().y << " from " << before.x << "," << before.y;
    EXPECT_EQ(geometry().width, 960);
    screenshot("shell-window-after-drag");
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

// A 1920 x 1080 screen at scale 2 is 960 x 540 application pixels: less than the window's
// height and its minimum height.
class ScaledScreenTest : public WindowManagerTest {
protected:
    void SetUp() override {
        if (gdk_display_get_default())
            GTEST_SKIP() << "the toolkit has its display and scale already; run the test in a process of its own (ctest does)";
        ::setenv("GDK_SCALE", "2", 1);
        screen_ = "1920x1080x24";
        WindowManagerTest::SetUp();
    }
};

TEST_F(ScaledScreenTest, WindowOpensWholeOnTheScreenCentredWithAMinimumThatFits) {
    const std::string hints = xprop("WM_NORMAL_HINTS");
    const auto at = hints.find("program specified minimum size:");
    ASSERT_NE(at, std::string::npos) << hints;
    const std::string line = hints.substr(at, hints.find('\n', at) - at);
    const auto min_width = testing_shell::number_after(line, "size:");
    const auto min_height = testing_shell::number_after(line, " by");
    ASSERT_TRUE(min_width && min_height) << hints;
    // Device pixels: the width at scale 2, the height cut to the screen.
    EXPECT_EQ(std::pair(*min_width, *min_height), std::pair(1520, 1080)) << hints;
    EXPECT_TRUE(wait([&] {
        const auto g = geometry();
        return g.width > 0 && g.x >= 0 && g.y >= 0 && g.x + g.width <= 1920 && g.y + g.height <= 1080 &&
               g.x == (1920 - g.width) / 2 && g.y == (1080 - g.height) / 2;
    })) << geometry().x << "," << geometry().y << " " << geometry().width << "x" << geometry().height;
    EXPECT_EQ(geometry().width, 1920);
    EXPECT_EQ(geometry().height, 1080);
    // On the screen: the page's top-left block (200 px, 400 at scale 2) and its background down to
    // the screen's bottom-right corner, once the page has painted.
    const auto shot = std::filesystem::path(GLISSO_BINARY_DIR) / "page-artifacts" / "shell-window-scale-2-on-1920x1080.png";
    const auto pixel = [&](int x, int y) {
        auto hex = command_output(fmt::format("convert {} -format '%[hex:p{{{},{}}}]' info:", shot.string(), x, y));
        return hex ? hex->substr(0, 6) : "";
    };
    EXPECT_TRUE(wait([&] {
        screenshot("shell-window-scale-2-on-1920x1080");
        return pixel(1910, 1070) == "0D0F14";
    })) << pixel(1910, 1070);
    EXPECT_EQ(pixel(390, 390), "FF4F73");
    EXPECT_EQ(pixel(410, 410), "0D0F14");
}

}  // namespace
}  // namespace shell
