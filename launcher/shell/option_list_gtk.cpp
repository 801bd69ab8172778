#include "launcher/shell/option_list_gtk.h"

#include <cstdio>

#include <gtk/gtk.h>

namespace shell {
namespace {

// The look of the list a view is about to open. WebKit emits "show-option-menu" and, when no
// handler takes it, builds its popup right away on this thread: the first popup window that is
// then given a scrolled tree view is that list.
GtkCssProvider* pending = nullptr;

void take_pending() {
    if (pending) g_object_unref(pending);
    pending = nullptr;
}

void add_provider(GtkWidget* widget, GtkCssProvider* provider) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Internal children too (the scroll bars of the scrolled window).
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { add_provider(child, GTK_CSS_PROVIDER(data)); },
            provider);
}

bool is_option_list(GObject* container, GObject* child) {
    if (!GTK_IS_WINDOW(container) || gtk_window_get_window_type(GTK_WINDOW(container)) != GTK_WINDOW_POPUP) return false;
    if (!GTK_IS_SCROLLED_WINDOW(child)) return false;
    return GTK_IS_TREE_VIEW(gtk_bin_get_child(GTK_BIN(child)));
}

// Runs before the container takes the child, so the window and the child are styled one by one;
// the list is styled before WebKit measures its rows.
gboolean on_container_add(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (!pending || count < 2) return TRUE;
    auto* container = static_cast<GObject*>(g_value_get_object(&values[0]));
    auto* child = static_cast<GObject*>(g_value_get_object(&values[1]));
    if (is_option_list(container, child)) {
        add_provider(GTK_WIDGET(container), pending);  // the window alone: the child follows
        add_provider(GTK_WIDGET(child), pending);
        take_pending();
    }
    return TRUE;  // keep the hook
}

void watch_popups() {
    static const bool installed = [] {
        g_signal_add_emission_hook(g_signal_lookup("add", GTK_TYPE_CONTAINER), 0, on_container_add, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace

void style_option_lists(WebKitWebView* view, const std::string& css) {
    if (css.empty()) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()), &error)) {
        std::fprintf(stderr, "option list style: %s\n", error ? error->message : "cannot be read");
        if (error) g_error_free(error);
        g_object_unref(provider);
        return;
    }
    watch_popups();
    // The view owns the provider; each list it opens takes a reference while it is pending.
    g_object_set_data_full(G_OBJECT(view), "shell-option-list-css", provider, g_object_unref);
    g_signal_connect(view, "show-option-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer data) -> gboolean {
                         take_pending();
                         pending = GTK_CSS_PROVIDER(g_object_ref(data));
                         return FALSE;  // WebKit shows its own list
                     }),
                     provider);
}

}  // namespace shell
