// The start-up reference for the launcher: the least a WebKitGTK program does to show a page and
// hear from it. A window with one web view loads a static page from a custom scheme; the page
// posts one message, and on it the program writes one byte to descriptor 3 and ends. It links
// GTK and WebKit only, so the launcher's own libraries are counted on the launcher's side alone.

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
    "<script>window.webkit.messageHandlers.ipc.postMessage(\"get_state\");</script></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, gpointer, gpointer) {
    (void)!::write(3, "x", 1);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", &serve_page, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(&on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 780);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
    gtk_main();
    return 1;
}
