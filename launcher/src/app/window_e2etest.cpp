// The launcher's window as a player meets it under a real window manager (openbox on a private X
// server), with the program's own context, setup and page in this process: the window is dark
// from its first frame, before the page has painted; a double press on the page's title bar
// toggles maximise and a press that moves drags the window. Pictures go to page-artifacts.

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/src/app/launcher_window_test.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing_shell::command_output;

// One pixel of the screen as "r,g,b" (0-255 each), or none.
std::optional<std::array<int, 3>> pixel(int x, int y) {
    auto text = command_output(fmt::format("import -window root -crop 1x1+{}+{} -depth 8 txt:- 2>/dev/null", x, y));
    if (!text) return std::nullopt;
    const auto open = text->find('(', text->find('\n'));
    if (open == std::string::npos) return std::nullopt;
    std::array<int, 3> rgb{};
    if (std::sscanf(text->c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) return std::nullopt;
    return rgb;
}

class LauncherWindowTest : public LauncherWindowTestBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_window_manager());
        make_data("launcher-window", R"({"isoPath": "/games/melee.iso", "language": "en"})");
    }

    std::string xprop(const std::string& property) {
        return command_output("xprop -id " + window_ + " " + property).value_or("");
    }
    bool maximized() {
        const std::string text = xprop("_NET_WM_STATE");
        return text.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               text.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    }
    // Waits for the window, then for the home screen.
    void start_until_home() {
        start_shown();
        ASSERT_TRUE(until("return document.querySelector('.play-button') !== null;", 60s)) << "no home screen";
        idle(500ms);
    }
    // Presses on the title bar's empty area, `x` pixels from the window's left.
    std::pair<int, int> title_bar_point(int x) {
        const auto g = geometry();
        return {g.x + x, g.y + 18};
    }

};

TEST_F(LauncherWindowTest, IsDarkFromTheFirstFrameBeforeThePagePaints) {
    start_shown();
    ASSERT_TRUE(until([&] { return xprop("WM_STATE").find("Normal") != std::string::npos; }));
    // The first frames on screen: the middle of the window, where the page is empty at first.
    bool painted = false;
    int samples = 0;
    for (; samples < 20 && !painted; ++samples) {
        idle(20ms);
        const auto g = geometry();
        const auto rgb = pixel(g.x + g.width / 2, g.y + g.height / 2);
        ASSERT_TRUE(rgb.has_value());
        if (samples == 0) screenshot("webkit-first-frame");
        // The page's background #0d0f14, from the first frame to the page's own paint (the
        // toolkit's default is a light grey, a black window a frame the view has not drawn).
        EXPECT_EQ(*rgb, (std::array<int, 3>{0x0d, 0x0f, 0x14}))
            << "sample " << samples << ": " << (*rgb)[0] << "," << (*rgb)[1] << "," << (*rgb)[2];
        painted = eval("return document.querySelector('.play-button') !== null;") == true;
    }
    EXPECT_GE(samples, 1);
}

TEST_F(LauncherWindowTest, DoublePressOnTheTitleBarTogglesMaximise) {
    start_until_home();
    const auto screen = testing_shell::screen_geometry().value();
    ASSERT_FALSE(maximized());
    // On a loaded machine a press may come late to the view: each attempt waits long, then tries
    // again from where the window is.
    auto double_press = [&](bool want) {
        for (int attempt = 0; attempt < 3 && maximized() != want; ++attempt) {
            const auto [x, y] = title_bar_point(300);
            (void)command_output(fmt::format("xdotool mousemove {} {}", x, y));
            idle(200ms);
            (void)command_output("xdotool click --repeat 2 --delay 60 1");
            until([&] { return maximized() == want; }, 10s);
        }
        return maximized() == want;
    };
    ASSERT_TRUE(double_press(true)) << xprop("_NET_WM_STATE");
    EXPECT_TRUE(until([&] { return geometry().width == screen.width; }));
    // The page is laid out anew to the whole screen (its own controls at the right edge).
    EXPECT_TRUE(until([&] { return eval("return window.innerWidth;") == screen.width; })) << eval("return window.innerWidth;");
    idle(300ms);
    screenshot("webkit-title-bar-double-press-maximised");
    ASSERT_TRUE(double_press(false)) << xprop("_NET_WM_STATE");
    EXPECT_TRUE(until([&] { return geometry().width == 960; }));
}

TEST_F(LauncherWindowTest, PressAndMoveOnTheTitleBarMovesTheWindowAndASinglePressDoesNot) {
    start_until_home();
    const auto before = geometry();
    // A press and release in place: no move.
    {
        const auto [x, y] = title_bar_point(300);
        (void)command_output(fmt::format("xdotool mousemove {} {} click 1", x, y));
        idle(1s);
        EXPECT_EQ(geometry().x, before.x);
        EXPECT_EQ(geometry().y, before.y);
    }
    // A press that moves: the window follows the pointer, as far as it went from the press (the
    // page asks for the move once the pointer has gone a few pixels).
    const auto [x, y] = title_bar_point(300);
    ASSERT_TRUE(command_output(fmt::format("xdotool mousemove {} {} mousedown 1", x, y)));
    for (int step = 1; step <= 6; ++step)
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + 20 * step, y + 10 * step));
    // The window manager moves the window on the pointer's next move after it took the pointer,
    // which on a starved machine can come after the pointer's last step: until the window is
    // there, the pointer nudges at its place, and the button stays down (a release before the
    // manager took the pointer would end the move before it began).
    const auto there = [&] {
        const auto now = geometry();
        return now.x == before.x + 120 && now.y == before.y + 60;
    };
    bool moved = false;
    for (int nudge = 0; nudge < 30 && !moved; ++nudge) {
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + 121, y + 61));
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + 120, y + 60));
        moved = until(there, 5s);
    }
    ASSERT_TRUE(command_output("xdotool mouseup 1"));
    EXPECT_TRUE(moved && until(there)) << geometry().x << "," << geometry().y << " from " << before.x << ","
                                       << before.y;
    EXPECT_EQ(geometry().width, 960);
    EXPECT_FALSE(maximized());
}

}  // namespace
}  // namespace launcher
