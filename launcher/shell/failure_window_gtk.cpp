#include "launcher/shell/failure_window.h"

#include <stdlib.h>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/fatal.h"

namespace shell {

void show_start_failure(const std::string& product, const std::string& headline, const std::string& detail) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    // No parent: the launcher's own window is never shown when its start-up stops.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void stop_start(const std::string& product, const std::function<std::string(std::string_view)>& headline,
                const std::string& detail) {
    std::string line = headline ? headline(product) : fmt::format("{} cannot start", product);
    common::set_panic_hook([report = common::take_panic_hook(), product, line = std::move(line),
                            detail](const common::PanicReport& panic) {
        report(panic);
        // A stop for want of threads must not start more: the window needs no accessibility bus.
        ::setenv("NO_AT_BRIDGE", "1", 0);
        show_start_failure(product, line, detail);
    });
    common::fatal(fmt::format("error while setting up the application: {}", detail));
}

}  // namespace shell
