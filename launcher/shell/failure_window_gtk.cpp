#include "launcher/shell/failure_window.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace shell {

void show_start_failure(const std::string& product, const std::string& detail) {
    const std::string headline = fmt::format("{} cannot start", product);
    // No parent: the launcher's own window is never shown when its start-up stops.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace shell
