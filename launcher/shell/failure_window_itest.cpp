// The message window of a start-up that stops, in GTK on the test's private X server: what it
// says, and that it stays until it is closed.

#include "launcher/shell/failure_window.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/shell/private_display.h"

namespace shell {
namespace {

struct Seen {
    int polls = 0;
    bool found = false;
    std::string title;
    std::string text;
    std::string secondary;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool visible = false;
    bool modal = false;
    std::vector<std::string> buttons;  // the labels of its buttons, in order
};

// Adds the labels of the buttons in `widget` and below to `data` (a vector of texts).
void note_buttons(GtkWidget* widget, gpointer data) {
    auto* labels = static_cast<std::vector<std::string>*>(data);
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        labels->emplace_back(label ? label : "");
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), note_buttons, data);
    }
}

// Looks among the toplevel windows for the message window; once it is shown, notes what it says
// and closes it as the player's Close button would.
gboolean look(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->polls;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(w->data, "text", &text, "secondary-text", &secondary, "message-type", &seen->type, nullptr);
        seen->found = true;
        seen->title = gtk_window_get_title(GTK_WINDOW(w->data));
        seen->text = text ? text : "";
        seen->secondary = secondary ? secondary : "";
        seen->visible = gtk_widget_get_visible(GTK_WIDGET(w->data));
        seen->modal = gtk_window_get_modal(GTK_WINDOW(w->data));
        gtk_container_forall(GTK_CONTAINER(w->data), note_buttons, &seen->buttons);
        g_free(text);
        g_free(secondary);
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
    }
    g_list_free(windows);
    return seen->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Every word of the window is the caller's, in the caller's language, whatever language GTK's own
// words would take from the environment.
TEST(StartFailureWindow, ShowsTheCauseUntilItIsClosed) {
    ASSERT_TRUE(testing_shell::use_private_display());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const struct {
        const char* name;
        StopTexts texts;
        std::string detail;
    } cases[] = {
        {"English", {"Korvel cannot start", "Close"},
         "the single-instance lock cannot be taken, and without it another launcher could run on the same data "
         "folder: /data/tandro-hq/launcher.lock: Read-only file system (os error 30)"},
        {"Japanese", {"Korvel を起動できません", "閉じる"},
         "ランチャーのデータフォルダー /data/tandro-hq にファイルを置けません: ディスクが読み取り専用です"
         "（Read-only file system (os error 30)）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        g_timeout_add(20, look, &seen);
        show_start_failure("Korvel", c.texts, c.detail);  // returns once `look` closed it
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.title, "Korvel");
        EXPECT_EQ(seen.text, c.texts.headline);
        EXPECT_EQ(seen.secondary, c.detail);
        EXPECT_EQ(seen.buttons, std::vector<std::string>{c.texts.close});
        EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
        EXPECT_TRUE(seen.visible);
        EXPECT_TRUE(seen.modal);
        // Closed means gone: nothing of it is left on the screen.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(w->data));
        g_list_free(windows);
    }
}

}  // namespace
}  // namespace shell
