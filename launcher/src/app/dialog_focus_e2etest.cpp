// The file dialog and the keyboard in the launcher's real window (openbox on a private X server,
// the program's own context, setup and page in this process, real keys through XTest): once the
// dialog is accepted or cancelled the keys reach the page again, at the button that opened it,
// and the toolkit prints no complaint while the dialog closes. Pictures go to page-artifacts.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "launcher/src/app/launcher_window_test.h"
#include "testing/shell/read_file.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_shell::command_output;

// What the page's keyboard focus is on: the accessible name or text of the focused control,
// "(body)" when it fell to the document, and whether the page has the keyboard at all.
constexpr const char* kFocus = R"js(
const e = document.activeElement;
const on = !e || e === document.body ? '(body)' : (e.getAttribute('aria-label') || e.textContent.trim() || e.tagName);
return {on, page: document.hasFocus(), ring: e?.matches(':focus-visible') ?? false};
)js";

// The page's Tab order before the focused control, nearest first (enabled, shown, not taken out).
constexpr const char* kBefore = R"js(
const name = (e) => e.getAttribute('aria-label') || e.textContent.trim() || e.tagName;
const all = [...document.querySelectorAll('button, select, input, a[href], [tabindex]')].filter(
  (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0);
const at = all.indexOf(document.activeElement);
return at < 0 ? [] : all.slice(0, at).reverse().map(name);
)js";

// Everything the process writes to its standard error while alive, kept in a file.
class StderrCapture {
public:
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { stop(); }
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return testing_shell::read_file(file_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

class DialogFocusTest : public LauncherWindowTestBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_window_manager());
        // Installed, no disc image yet: the setup screen with the disc-image step open.
        make_data("dialog-focus", R"({"language": "en"})");
        // The game's header with a content nobody knows: the check answers "unknown".
        image_ = work_ / "games" / "melee.iso";
        fs::create_directories(image_.parent_path());
        std::ofstream(image_, std::ios::binary) << std::string("GALE01\0\2", 8) << std::string(2048, 'x');
        fs::resize_file(image_, 1400ull << 20);  // as large as a real image
        // Not the game: the check answers "notMelee".
        other_ = image_.parent_path() / "other.iso";
        std::ofstream(other_, std::ios::binary) << "not a disc";
        fs::resize_file(other_, 1400ull << 20);

        start_shown();
        ASSERT_TRUE(until("return document.querySelector('.iso-chooser [data-next-action]') !== null;"))
            << "no setup screen";
    }

    // Real key presses (XTest) to whatever window has the keyboard.
    void keys(const std::string& names) {
        ASSERT_TRUE(command_output("xdotool key --clearmodifiers " + names));
        idle(300ms);
    }
    nlohmann::json focus() { return eval(kFocus); }

    // The other shown window of this process: the dialog.
    std::optional<std::string> dialog_window() {
        auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(::getpid()));
        std::istringstream in(ids.value_or(""));
        for (std::string id; std::getline(in, id);)
            if (!id.empty() && id != window_) return id;
        return std::nullopt;
    }

    // The web view's toolkit focus: its window is the active one and the view its focus widget.
    bool view_has_toolkit_focus() {
        bool focused = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
            if (child && g_type_is_a(G_OBJECT_TYPE(child), g_type_from_name("WebKitWebView")))
                focused = gtk_window_is_active(GTK_WINDOW(w->data)) && gtk_widget_has_focus(child);
        }
        g_list_free(windows);
        return focused;
    }

    // The choose button with the keyboard focus, put there by real keys (a focus by script alone
    // is no keyboard focus), then Return on it: the dialog opens. Each key is sent once the
    // window it is for has the keyboard, so none goes astray and none is sent twice.
    void open_dialog_from_the_keyboard() {
        (void)command_output("xdotool windowactivate --sync " + window_);
        ASSERT_TRUE(until([&] { return view_has_toolkit_focus(); }, testing_waits::kEventBound, "the window's keyboard"));
        (void)eval("document.querySelector('.iso-chooser [data-next-action]').focus(); return true;");
        keys("shift+Tab Tab");
        keys("Return");
        ASSERT_TRUE(until([&] { return shown_dialog(true) != nullptr; }, testing_waits::kEventBound, "the dialog's keyboard"))
            << focus();
    }

    // The process's dialog that the toolkit has mapped (and, with `active`, that has the
    // keyboard), if any.
    static GtkDialog* shown_dialog(bool active) {
        GtkDialog* dialog = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
                (!active || gtk_window_is_active(GTK_WINDOW(w->data))))
                dialog = GTK_DIALOG(w->data);
        g_list_free(windows);
        return dialog;
    }

    // Sends `answer` to the dialog, which has the keyboard, and waits for it to go.
    void answer_dialog(const std::vector<std::string>& answer) {
        std::optional<std::string> id;
        ASSERT_TRUE(until([&] { return (id = dialog_window()).has_value(); }, testing_waits::kEventBound, "the dialog's window"));
        (void)command_output("xdotool windowfocus --sync " + *id);
        ASSERT_TRUE(until([&] { return shown_dialog(true) != nullptr; }, testing_waits::kEventBound, "the dialog's keyboard"));
        for (const auto& key : answer) {
            if (key.starts_with("click:")) {
                click_dialog_button(std::stoi(key.substr(6)));
            } else if (key.starts_with("type:")) {
                (void)command_output("xdotool type --delay 5 '" + key.substr(5) + "'");
            } else {
                keys(key);
            }
        }
        ASSERT_TRUE(until([&] { return !dialog_window().has_value() && shown_dialog(false) == nullptr; },
                          testing_waits::kEventBound, "the dialog to go"))
            << "the dialog stayed";
    }

    // A real pointer click on the dialog's button of `response`.
    void click_dialog_button(int response) {
        GtkDialog* dialog = shown_dialog(false);
        ASSERT_NE(dialog, nullptr);
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
        ASSERT_NE(button, nullptr);
        GtkAllocation a{};
        gtk_widget_get_allocation(button, &a);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
        (void)command_output(fmt::format("xdotool mousemove {} {}", x + a.x + a.width / 2, y + a.y + a.height / 2));
        idle(200ms);
        (void)command_output("xdotool click 1");
        idle(300ms);
    }

    fs::path image_, other_;
};

TEST_F(DialogFocusTest, TheKeysComeBackToTheButtonThatOpenedTheDialog) {
    struct Case {
        std::string name;
        std::vector<std::string> answer;
        std::string settled;  // the page once it has taken the answer
    };
    const std::string enabled = "!document.querySelector('.iso-chooser [data-next-action]').disabled";
    const std::string path = "type:" + image_.string(), other = "type:" + other_.string();
    const std::vector<Case> cases = {
        {"cancelled", {"Escape"}, "return " + enabled + ";"},
        {"cancelled-by-pointer", {"click:" + std::to_string(GTK_RESPONSE_CANCEL)}, "return " + enabled + ";"},
        // The check of a full-sized image runs long enough for the engine to move the focus off
        // the disabled button. (Another game is told from its first bytes.)
        {"accepted", {"ctrl+l", "ctrl+a", path, "Return"},
         "return document.querySelector('.notice-warn') !== null && " + enabled + ";"},
        {"accepted-by-pointer", {"ctrl+l", "ctrl+a", other, "click:" + std::to_string(GTK_RESPONSE_ACCEPT)},
         "return document.querySelector('.notice-error') !== null && " + enabled + ";"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_dialog_from_the_keyboard();
        StderrCapture captured(work_ / ("stderr-" + c.name));
        answer_dialog(c.answer);
        ASSERT_TRUE(until(c.settled));  // the check reads the whole image
        // The window has the keyboard again, its view has it, and the page has it on the button.
        const nlohmann::json on_the_button = {{"on", "Choose ISO"}, {"page", true}, {"ring", true}};
        EXPECT_TRUE(until([&] { return view_has_toolkit_focus() && focus() == on_the_button; }))
            << focus() << " toolkit focus " << view_has_toolkit_focus();
        screenshot("webkit-dialog-" + c.name + "-focus");
        // Real Tab presses walk on from there: backwards through what stands before the button.
        const auto before = eval(kBefore);
        nlohmann::json walk = nlohmann::json::array();
        nlohmann::json on = on_the_button["on"];
        for (int press = 0; press < 2; ++press) {
            keys("shift+Tab");
            // Each press moves the focus: read once it has moved.
            EXPECT_TRUE(until([&] { return focus()["on"] != on; })) << "shift+Tab left the focus on " << on;
            on = focus()["on"];
            walk.push_back(on);
        }
        EXPECT_TRUE(before.is_array() && before.size() >= 2 && walk == nlohmann::json({before[0], before[1]}))
            << "walked " << walk << ", before the button " << before;
        const std::string printed = captured.stop();
        EXPECT_EQ(printed.find("Gtk-CRITICAL"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("Gtk-WARNING"), std::string::npos) << printed;
    }
}

// The step moved on: an image used anyway ends the setup, and the keys go on from Play.
TEST_F(DialogFocusTest, TheKeysGoOnFromPlayWhenTheImageEndsTheSetup) {
    open_dialog_from_the_keyboard();
    answer_dialog({"ctrl+l", "ctrl+a", "type:" + image_.string(), "Return"});
    ASSERT_TRUE(until("return document.querySelector('.notice-warn') !== null;"));
    ASSERT_TRUE(until([&] { return focus()["on"] == "Choose ISO"; }));
    keys("shift+Tab");
    ASSERT_TRUE(until([&] { return focus()["on"] == "Use it anyway"; })) << focus();
    keys("Return");
    ASSERT_TRUE(until("return document.querySelector('.play-button') !== null;"));
    EXPECT_TRUE(until([&] { return focus() == nlohmann::json({{"on", "Play"}, {"page", true}, {"ring", true}}); }))
        << focus();
    screenshot("webkit-dialog-setup-done-focus");
}

}  // namespace
}  // namespace launcher
