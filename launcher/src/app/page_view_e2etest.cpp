// The launcher's own page in the real WebKitGTK view (the program's context, setup and commands
// in this process, on a private X server), at the window's default and minimum sizes: every info
// tip shows whole inside the window under the real pointer, a clicked tip closes once the pointer
// has left, a pointed tip hides the one the keyboard opened, the Escape key closes the tip that
// shows, and the selects and checkboxes wear the page's colours, not the toolkit theme's, down
// to the list an open select shows. Pictures of the home screen with a tip open go to
// page-artifacts beside the Chromium ones.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "launcher/src/app/launcher_window_test.h"
#include "testing/shell/gui_leak_suppressions.h"
#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_shell::command_output;

// Scrolls tip `i` into view and gives its button's centre in the viewport.
std::string button_centre(std::size_t i) {
    return "const b = document.querySelectorAll('.infotip-button')[" + std::to_string(i) + "];"
           "b.scrollIntoView({block: 'center'}); const r = b.getBoundingClientRect();"
           "return [r.left + r.width / 2, r.top + r.height / 2];";
}
std::string tip_box(std::size_t i) {
    return "const t = document.querySelectorAll('.infotip-content')[" + std::to_string(i) + "];"
           "const r = t.getBoundingClientRect(); const s = getComputedStyle(t);"
           "return {shown: s.visibility === 'visible' && s.opacity === '1', left: r.left, top: r.top,"
           " right: r.right, bottom: r.bottom, width: innerWidth, height: innerHeight};";
}
std::string tip_shown(std::size_t i, bool shown = true) {
    return "return (() => {" + tip_box(i) + "})().shown === " + (shown ? "true" : "false") + ";";
}

// The tips that show now: indexes of the contents that are visible and opaque.
constexpr const char* kShownTips =
    "return [...document.querySelectorAll('.infotip-content')].flatMap((t, i) => {"
    " const s = getComputedStyle(t); return s.visibility === 'visible' && s.opacity === '1' ? [i] : []; });";
// Whether exactly the tips `tips` (indexes joined by commas) show.
std::string shown_tips_are(const std::string& tips) {
    return std::string("return (() => {") + kShownTips + "})().join() === '" + tips + "';";
}

class PageViewTest : public LauncherWindowTestBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_private_display());
        // An installed emulator and a chosen disc image: the page opens on its home screen.
        make_data("page-view", R"({"isoPath": "/games/melee.iso", "language": "en"})");
        start_shown();
        // WebKit's first page load is slow on a loaded machine (the tests run side by side).
        ASSERT_TRUE(until("return document.querySelector('#practice-level') !== null;", 60s)) << "no home screen";
    }

    void pointer_at(double x, double y) {
        const auto g = geometry();
        (void)command_output("xdotool mousemove " + std::to_string(g.x + static_cast<int>(x)) + " " +
                             std::to_string(g.y + static_cast<int>(y)));
        idle(100ms);
    }
    void resize(int width, int height) {
        ASSERT_TRUE(command_output("xdotool windowsize " + window_ + " " + std::to_string(width) + " " +
                                   std::to_string(height)));
        ASSERT_TRUE(until("return innerWidth === " + std::to_string(width) + " && innerHeight === " +
                          std::to_string(height) + ";"));
    }
    // The pointer away at (`away_x`, `away_y`), then on tip `i`'s button (scrolled into view).
    void point_at_tip(std::size_t i, double away_x, double away_y) {
        pointer_at(away_x, away_y);
        const auto centre = eval(button_centre(i));
        ASSERT_TRUE(centre.is_array()) << centre;
        pointer_at(centre[0].get<double>(), centre[1].get<double>());
    }
    // Tip `i` opened by the keyboard: the focus just before its button, then the real Tab key (a
    // focus by script alone is no keyboard focus).
    void open_by_keyboard(std::size_t i) {
        (void)command_output("xdotool windowfocus " + window_);
        (void)eval(button_centre(i));
        (void)eval("document.querySelectorAll('.infotip-button')[" + std::to_string(i) + "].focus(); return true;");
        ASSERT_TRUE(command_output("xdotool key --clearmodifiers shift+Tab Tab"));
    }

    // Gives `input` (its attempt's number) and waits for `done`. A loaded X server can drop a
    // pointer move, a click or a key, so while nothing has happened the input is given again,
    // each wait twice the one before, from `first` on, 31 times `first` in all: far above the
    // slowest case seen (one 10 s wait of the TSan build on two busy cores ran out after 27 s).
    bool after(const std::function<void(int attempt)>& input, const std::function<bool()>& done,
               const std::string& what, std::chrono::milliseconds first = 5s) {
        std::chrono::milliseconds wait = first;
        for (int attempt = 0; attempt < 5; ++attempt, wait *= 2) {
            input(attempt);
            if (until(done, wait, what + " (input " + std::to_string(attempt + 1) + ")")) return true;
        }
        return false;
    }
    // The same, until the page's script `done` answers true.
    bool after(const std::function<void(int attempt)>& input, const std::string& done) {
        return after(input, [&] { return eval(done) == true; }, shown_script(done) + " to answer true");
    }
};

TEST_F(PageViewTest, TipsShowWholeInsideTheWindowAndCloseWhenThePointerLeaves) {
    for (const auto& [width, height] : {std::pair(960, 780), std::pair(760, 560)}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        resize(width, height);
        const auto count = eval("return document.querySelectorAll('.infotip-button').length;");
        ASSERT_TRUE(count.is_number()) << count;
        ASSERT_GE(count.get<int>(), 5);
        for (std::size_t i = 0; i < count.get<std::size_t>(); ++i) {
            SCOPED_TRACE("tip " + std::to_string(i));
            // A dropped pointer move leaves the view unaware that the pointer is over the button:
            // each attempt leaves and comes back.
            ASSERT_TRUE(after([&](int) { point_at_tip(i, 5, height - 5); }, tip_shown(i)));
            const auto box = eval(tip_box(i));
            EXPECT_GE(box["left"].get<double>(), 0) << box;
            EXPECT_GE(box["top"].get<double>(), 0) << box;
            EXPECT_LE(box["right"].get<double>(), width) << box;
            EXPECT_LE(box["bottom"].get<double>(), height) << box;
        }
        // "How to play", the longest tip, open for the picture.
        const auto how_to = eval(
            "return [...document.querySelectorAll('.infotip-button')].findIndex(b => b.closest('.practice-card') &&"
            " b.closest('.column-heading')?.textContent.includes('Pelko'));");
        ASSERT_TRUE(how_to.is_number() && how_to.get<int>() >= 0) << how_to;
        const auto longest = how_to.get<std::size_t>();
        ASSERT_TRUE(after([&](int) { point_at_tip(longest, 5, height - 5); }, tip_shown(longest)));
        screenshot("webkit-home-" + std::to_string(width) + "x" + std::to_string(height));

        // A click focuses the button; once the pointer has gone the tip closes all the same.
        ASSERT_TRUE(after([&](int) { ASSERT_TRUE(command_output("xdotool click 1")); },
                          "return document.activeElement === document.querySelectorAll('.infotip-button')[" +
                              std::to_string(longest) + "];"));
        EXPECT_TRUE(after([&](int attempt) { pointer_at(5 + attempt, height - 5); }, tip_shown(longest, false)));
    }
}

TEST_F(PageViewTest, APointedTipTakesThePlaceOfTheOneTheKeyboardOpened) {
    // The keyboard opens the first tip: focus just before it, then the real Tab key (a focus by
    // script alone is no keyboard focus). The first press into a fresh view can be lost.
    ASSERT_TRUE(eval(button_centre(0)).is_array());
    ASSERT_TRUE(after(
        [&](int attempt) {
            pointer_at(5, 5 + attempt);
            open_by_keyboard(0);
        },
        shown_tips_are("0")))
        << eval(kShownTips);

    // The pointer on another tip: that one shows, alone.
    const auto count = eval("return document.querySelectorAll('.infotip-button').length;");
    ASSERT_GE(count.get<int>(), 3);
    const bool alone = after([&](int attempt) { point_at_tip(2, 5 + attempt, 5); }, shown_tips_are("2"));
    screenshot("webkit-tip-pointer-over-keyboard");
    EXPECT_TRUE(alone) << eval(kShownTips);

    // The pointer gone: the keyboard's tip shows again.
    EXPECT_TRUE(after([&](int attempt) { pointer_at(5, 5 + attempt); }, shown_tips_are("0"))) << eval(kShownTips);
}

// The real Escape key closes whichever tip shows: one the keyboard opened, and one under the
// pointer, which stays closed while the pointer stays and shows again when it comes back.
TEST_F(PageViewTest, EscapeClosesTheTipThatShowsHoweverItOpened) {
    // Tip 2 open by the pointer, or by the keyboard (focus just before it, then the real Tab).
    struct Case {
        std::string name;
        std::function<void()> open;
    };
    for (const Case& c : {Case{"pointer", [&] { point_at_tip(2, 5, 5); }},
                          Case{"keyboard", [&] { pointer_at(5, 5); open_by_keyboard(2); }}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(after(
            [&](int) {
                (void)command_output("xdotool windowfocus " + window_);
                c.open();
            },
            shown_tips_are("2")))
            << eval(kShownTips);
        EXPECT_TRUE(after([&](int) { ASSERT_TRUE(command_output("xdotool key Escape")); }, shown_tips_are("")))
            << eval(kShownTips);
        idle(500ms);  // the pointer still there, the key long released
        EXPECT_EQ(eval(shown_tips_are("")), true) << eval(kShownTips);
    }
    // The pointer back on the tip it closed: it shows again.
    EXPECT_TRUE(after([&](int attempt) { point_at_tip(2, 5 + attempt, 5); }, shown_tips_are("2"))) << eval(kShownTips);
}

TEST_F(PageViewTest, SelectsAreDrawnByThePageNotTheToolkitTheme) {
    const auto look = eval(
        "const s = getComputedStyle(document.querySelector('#practice-level')); const r ="
        " document.querySelector('#practice-level').getBoundingClientRect();"
        "return {appearance: s.webkitAppearance || s.appearance, background: s.backgroundColor, border: s.borderTopColor,"
        " borderWidth: s.borderTopWidth, radius: s.borderTopLeftRadius, height: r.height};");
    const auto want = nlohmann::json::parse(R"j({"appearance": "none", "background": "rgb(30, 36, 48)",
        "border": "rgb(42, 49, 64)", "borderWidth": "1px", "radius": "6px", "height": 34})j");
    EXPECT_EQ(look, want);
}

TEST_F(PageViewTest, CheckboxesAreDrawnByThePageCheckedOrNot) {
    // A checkbox of the page's kind in each state, beside the rumble one (whose state is the
    // emulator's setting).
    const auto look = [&](bool checked) {
        return eval(std::string("const label = document.createElement('label'); label.className = 'check';"
                                "const box = document.createElement('input'); box.type = 'checkbox'; box.checked = ") +
                    (checked ? "true" : "false") +
                    "; label.append(box); document.querySelector('.check').after(label);"
                    "const s = getComputedStyle(box); const look = {appearance: s.webkitAppearance || s.appearance,"
                    " background: s.backgroundColor, border: s.borderTopColor, tick: s.backgroundImage.startsWith('url(')};"
                    "label.remove(); return look;");
    };
    EXPECT_EQ(look(false), nlohmann::json::parse(R"j({"appearance": "none", "background": "rgb(30, 36, 48)",
        "border": "rgb(142, 151, 168)", "tick": false})j"));
    EXPECT_EQ(look(true), nlohmann::json::parse(R"j({"appearance": "none", "background": "rgb(255, 79, 115)",
        "border": "rgb(255, 79, 115)", "tick": true})j"));
}

// The toolkit's popup window with the list of the open select, once it is on screen.
GtkWidget* option_list() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* at = windows; at; at = at->next) {
        auto* window = GTK_WIDGET(at->data);
        if (gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(window) &&
            GTK_IS_SCROLLED_WINDOW(gtk_bin_get_child(GTK_BIN(window))))
            found = window;
    }
    g_list_free(windows);
    return found;
}

// The colour of one pixel of the screen as "srgb(r,g,b)".
std::string pixel(int x, int y) {
    const auto text = command_output("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                     " txt:-");
    const auto at = text ? text->find("srgb(") : std::string::npos;
    return at == std::string::npos ? "none" : text->substr(at, text->find(')', at) + 1 - at);
}

TEST_F(PageViewTest, AnOpenSelectListsItsOptionsInThePageColours) {
    // The first click into the freshly opened view can be lost (the select does not even take
    // the focus), and the page may still move: each attempt aims at where the select is now.
    ASSERT_TRUE(after(
        [&](int) {
            const auto centre = eval(
                "const r = document.querySelector('#practice-level').getBoundingClientRect();"
                "return [r.left + r.width / 2, r.top + r.height / 2];");
            ASSERT_TRUE(centre.is_array()) << centre;
            pointer_at(centre[0].get<double>(), centre[1].get<double>());
            ASSERT_TRUE(command_output("xdotool click 1"));
        },
        [] { return option_list() != nullptr; }, "the select's list to open", 3s))
        << "the list did not open";
    int x = 0, y = 0, width = 0, height = 0;
    const auto border = [&] {
        GtkWidget* list = option_list();
        if (list == nullptr) return std::string("closed");
        gdk_window_get_origin(gtk_widget_get_window(list), &x, &y);
        width = gtk_widget_get_allocated_width(list);
        height = gtk_widget_get_allocated_height(list);
        return pixel(x, y + height / 2);
    };
    // The toolkit shows the list's window before it is drawn: the line-coloured border shows
    // once it is.
    EXPECT_TRUE(until([&] { return border() == "srgb(42,49,64)"; }, 60s, "the list's drawn border")) << border();
    ASSERT_GT(height, 40);
    screenshot("webkit-select-open");
    // Surface-2 behind the rows (right of the texts).
    EXPECT_EQ(pixel(x + width - 4, y + height - 6), "srgb(30,36,48)");
    EXPECT_EQ(pixel(x + width - 4, y + 6), "srgb(30,36,48)");
    // The rows' text in the text colour.
    GtkWidget* list = option_list();
    ASSERT_NE(list, nullptr);
    GtkWidget* rows = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(list))));
    GdkRGBA text{};
    gtk_style_context_get_color(gtk_widget_get_style_context(rows), GTK_STATE_FLAG_NORMAL, &text);
    EXPECT_EQ(std::tuple(std::lround(text.red * 255), std::lround(text.green * 255), std::lround(text.blue * 255)),
              std::tuple(0xe8L, 0xebL, 0xf1L));

    EXPECT_TRUE(after([&](int) { ASSERT_TRUE(command_output("xdotool key Escape")); },
                      [] { return option_list() == nullptr; }, "the select's list to close"));
}

}  // namespace
}  // namespace launcher
