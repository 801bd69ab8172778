/*
 * This is the GTK and WebKitGTK side of the shell: one web context shared by every window, a
 * toplevel window with one web view per configured window, the page scheme answered from the asset
 * table, and the message bridge between each page and ShellCore. Page messages arrive through the
 * "ipc" script message handler and go to the core under the view's page id. Items the core queues
 * for a page are sent back as one JSON batch through an async script call. The calls run in order:
 * constructor, attach, create_windows, run_setup, show_windows. Window operations and drains are
 * posted through run_on_main and find their entry again by label or page id.
 */
#include "launcher/shell/backend_gtk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "common/fatal.h"
#include "launcher/shell/failure_window.h"
#include "launcher/shell/known_folders.h"
#include "launcher/shell/main_thread_gtk.h"
#include "launcher/shell/option_list_gtk.h"

namespace shell {

namespace {

// Runs in the page: hands each queued item to the page's bridge. The items travel as one JSON
// text argument and are parsed as data; nothing from them becomes script text.
constexpr const char* deliver_body = R"js(
const korvel = window.__korvel;
if (!korvel || typeof korvel.deliver !== "function") return false;
for (const m of JSON.parse(batch)) {
  try { korvel.deliver(m); } catch (e) { console.error(e); }
}
return true;
)js";

// How close to the border of a frameless window a press starts resizing.
constexpr double resize_border = 6.0;

// Finishes the async call that drain started. A returned value and any error belong to this
// callback, which frees them and reports neither.
void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);  // the page is gone or has no bridge; nothing to do
}

// The user data is a heap weak_ptr owned by the scheme registration in attach. Once the backend is
// gone, a request fails with a closed error instead of reaching freed memory.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    if (auto backend = static_cast<std::weak_ptr<GtkBackend>*>(data)->lock()) {
        backend->serve(request);
        return;
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Navigations within the page origin go ahead and any other address is refused in the view.
// New-window requests are always refused. Other decision types, such as responses, get WebKit's
// default handling because FALSE is returned.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_page_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// Returning no widget means no window is created for a script or link that asks for one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no default context menu
}

// A commit means a new document in this view, so the page id is renewed there and the previous
// document's page is closed in the core.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    entry->backend->on_committed(*entry);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are taken; any other value the page posts is dropped. The text is
    // copied before the script engine's string is freed.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    entry->backend->on_message(*entry, message);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void on_window_destroy(GtkWidget*, gpointer data) {
    // on_destroyed deletes the entry, so nothing may use data after this call.
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    entry->backend->on_destroyed(entry);
}

// The page asks for a move only once the pointer has gone a few pixels from the press: the move
// starts from the press, so the window keeps the spot where the pointer went down.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    // Root coordinates are kept so a later StartDragging can begin the move at the press point.
    // Returning FALSE lets the page still receive the press.
    if (event->button == 1) entry->press = {{event->x_root, event->y_root}};
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    // A release before any StartDragging clears the press, so a later drag request falls back to
    // the pointer's current position.
    if (event->button == 1) entry->press.reset();
    return FALSE;
}

// A frameless window has no border to grab: a press near its edge starts a resize instead.
gboolean on_border_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* entry = static_cast<GtkBackend::WindowEntry*>(data);
    // Only single left presses count; double and triple clicks arrive with other event types.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    // A maximized window is not resized from its edge, so the press goes to the page.
    if (gtk_window_is_maximized(GTK_WINDOW(entry->window))) return FALSE;
    const double w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    // Example: in an 800 by 600 view, a press at (3, 300) is left only and resizes west. A press
    // at (797, 598) is both right and bottom, so the edge is south-east.
    const bool left = event->x < resize_border, right = event->x > w - resize_border;
    const bool top = event->y < resize_border, bottom = event->y > h - resize_border;
    GdkWindowEdge edge;
    if (top && left) edge = GDK_WINDOW_EDGE_NORTH_WEST;
    else if (top && right) edge = GDK_WINDOW_EDGE_NORTH_EAST;
    else if (bottom && left) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
    else if (bottom && right) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    else if (top) edge = GDK_WINDOW_EDGE_NORTH;
    else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
    else if (left) edge = GDK_WINDOW_EDGE_WEST;
    else if (right) edge = GDK_WINDOW_EDGE_EAST;
    else return FALSE;
    entry->press.reset();  // the window manager takes the release
    gtk_window_begin_resize_drag(GTK_WINDOW(entry->window), edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    // TRUE keeps the press from the view. on_button_press was connected earlier and has already
    // recorded it, which is why the press is reset above.
    return TRUE;
}

// The work area (the screen less panels and docks, in application pixels) of the monitor a
// centred window opens on: the toolkit centres on the primary monitor, or the first.
std::optional<GdkRectangle> work_area(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // With no primary monitor the first one is used. No monitor, or an empty work area, means the
    // window's size is not clamped.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}

// The window's own background (seen before the view has drawn anything), in the given colour.
void paint_window_background(GtkWidget* window, const std::string& colour, const GdkRGBA& rgba) {
    // The provider goes on this window's style context only, so the colour reaches no other
    // widget. A rule the provider fails to load is not added, but the native background below is
    // still set.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + colour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The window system fills the mapped window itself until the toolkit's first frame (black
    // on X otherwise): the colour goes to the native window too.
    gtk_widget_realize(window);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The images that decode, as pixbufs (the caller frees the list with g_list_free_full).
GList* decode_icons(const std::vector<std::vector<std::uint8_t>>& images) {
    // An empty input gives a null list, which create_windows treats as no icon.
    GList* icons = nullptr;
    for (const auto& image : images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // Without a PNG loader no image can decode, so the loop stops with the icons it has.
        if (!loader) break;
        const bool written = gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr);
        // The loader is closed even after a failed write, so it is finished before its release.
        // Only an image that was both written and closed cleanly counts.
        if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    return icons;
}

}  // namespace

// Sets up the one web context every view shares: its data folder, a document-viewer cache model,
// and the page scheme registered as secure and CORS-enabled. The scheme's request handler is added
// later, in attach.
GtkBackend::GtkBackend(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
                       StopWording stop_wording, StopReport stop_report, CommandHandler handler)
    : context_(std::move(context)), plugins_(std::move(plugins)), setup_(std::move(setup)),
      stop_wording_(std::move(stop_wording)), stop_report_(std::move(stop_report)),
      handler_(std::move(handler)) {
    std::optional<std::filesystem::path> data_dir = context_.data_dir;
    if (!data_dir && !context_.identifier.empty()) {
        // Example: identifier "app.id" with local data folder L gives L/app.id/webview, which
        // holds data/ and cache/. Without a local data folder the store is ephemeral.
        if (auto local = local_data_dir()) data_dir = *local / context_.identifier / "webview";
    }
    WebKitWebsiteDataManager* data =
        data_dir ? webkit_website_data_manager_new("base-data-directory", (*data_dir / "data").c_str(),
                                                   "base-cache-directory", (*data_dir / "cache").c_str(), nullptr)
                 : webkit_website_data_manager_new_ephemeral();
    // The web context keeps its own reference to the data manager, so the local one is dropped.
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    const std::string scheme(page_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkBackend::~GtkBackend() {
    // The windows are destroyed first, so on_destroyed runs for each of them while the web context
    // is still held.
    close_all();
    if (web_context_) g_object_unref(web_context_);
}

// Builder::build calls this right after creating the core, so plugins see the context before any
// window exists. core_ is a weak reference and does not keep the core alive.
void GtkBackend::attach(const std::shared_ptr<ShellCore>& core) {
    core_ = core;
    for (auto& plugin : plugins_) plugin->init(context_);
    // This is registered here rather than in the constructor, because weak_from_this is empty
    // until a shared_ptr owns the backend. The destroy callback deletes the heap weak_ptr when the
    // context drops the scheme.
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(page_scheme).c_str(), on_scheme_request,
        new std::weak_ptr<GtkBackend>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkBackend>*>(data); });
}

void GtkBackend::create_windows() {
    // Icons are decoded once and shared by all windows. The list is freed at the end, since each
    // window takes its own references to the pixbufs.
    GList* icons = decode_icons(context_.window_icons);
    for (const auto& config : context_.windows) {
        // The entry is held by unique_ptr, so its address stays fixed while entries_ grows. That
        // raw pointer is the data of every signal connected below, and on_destroyed disconnects
        // them before the entry is erased.
        auto entry = std::make_unique<WindowEntry>();
        entry->backend = this;
        entry->config = config;

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, context_.developer_tools);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, context_.developer_tools);
        entry->content = webkit_user_content_manager_new();
        // Each window has its own content manager, so an "ipc" message reaches the entry of the
        // view that sent it.
        g_signal_connect(entry->content, "script-message-received::ipc", G_CALLBACK(on_script_message), entry.get());
        webkit_user_content_manager_register_script_message_handler(entry->content, "ipc");
        entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                   settings, "user-content-manager", entry->content, nullptr));
        g_object_unref(settings);
        g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
        g_signal_connect(entry->view, "create", G_CALLBACK(on_create), entry.get());
        g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
        if (!context_.developer_tools)
            g_signal_connect(entry->view, "context-menu", G_CALLBACK(on_context_menu), entry.get());
        style_option_lists(entry->view, context_.option_list_css);
        GdkRGBA background;
        // A colour that gdk_rgba_parse rejects counts as no background, for both the view and the
        // window.
        const bool has_background = config.background && gdk_rgba_parse(&background, config.background->c_str());
        // The view draws this until the page's first paint, which takes a second or more on a
        // slow machine: a light flash on a dark page otherwise.
        if (has_background) webkit_web_view_set_background_color(entry->view, &background);
        // Dropped files would reach the page or navigate to them; the view takes no drops.
        gtk_drag_dest_unset(GTK_WIDGET(entry->view));

        entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(entry->window);
        gtk_window_set_title(window, config.title.c_str());
        // A size larger than the screen (a small screen, or a large scale factor: 780 pixels of
        // height are 1560 at scale 2) would put part of the window, its title bar perhaps, out of
        // reach: sizes and minimum stop at the work area, and the window opens inside it.
        int width = config.width, height = config.height;
        std::optional<std::pair<int, int>> min_size = config.min_size;
        // Example: 1200 by 780 on a work area of 1366 by 728 becomes 1200 by 728, and a minimum of
        // 900 by 760 becomes 900 by 728.
        if (const auto area = work_area(entry->window)) {
            width = std::min(width, area->width);
            height = std::min(height, area->height);
            if (min_size) *min_size = {std::min(min_size->first, area->width), std::min(min_size->second, area->height)};
        }
        gtk_window_set_default_size(window, width, height);
        if (min_size) {
            GdkGeometry geometry{};
            geometry.min_width = min_size->first;
            geometry.min_height = min_size->second;
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_decorated(window, config.decorations);
        if (has_background) paint_window_background(entry->window, *config.background, background);
        if (icons) gtk_window_set_icon_list(window, icons);
        // Centring is left to the toolkit, which uses the primary monitor, the same monitor
        // work_area measured.
        if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        // The view needs press and release events so that on_button_press and on_button_release
        // can track where a move starts.
        gtk_widget_add_events(GTK_WIDGET(entry->view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        g_signal_connect(entry->view, "button-press-event", G_CALLBACK(on_button_press), entry.get());
        g_signal_connect(entry->view, "button-release-event", G_CALLBACK(on_button_release), entry.get());
        // on_border_press is connected after on_button_press, so a border press is first recorded
        // and then cleared when the resize takes it.
        if (!config.decorations)
            g_signal_connect(entry->view, "button-press-event", G_CALLBACK(on_border_press), entry.get());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
        // However the window ends, this signal reaches on_destroyed, which is what removes the
        // entry.
        g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());
        {
            // labels_ mirrors the window labels under a mutex, so has_window can answer without
            // walking entries_.
            std::lock_guard lock(labels_mutex_);
            labels_.insert(config.label);
        }
        entries_.push_back(std::move(entry));
    }
    g_list_free_full(icons, g_object_unref);
}

void GtkBackend::stop_start(const std::string& detail) {
    shell::stop_start(context_.product_name, stop_wording_, stop_report_, detail);
}

// Runs after create_windows and before show_windows, so the windows exist but their pages are not
// loaded yet. Nothing runs without a hook or once the core is gone. A failure passes the hook's
// text to stop_start.
void GtkBackend::run_setup() {
    auto core = core_.lock();
    if (!setup_ || !core) return;
    if (auto done = setup_(core->handle()); !done) stop_start(done.error());
}

void GtkBackend::show_windows() {
    for (auto& entry : entries_) {
        gtk_widget_show_all(entry->window);
        const std::string uri = std::string(page_origin) + "/" + entry->config.url;
        webkit_web_view_load_uri(entry->view, uri.c_str());
    }
}

void GtkBackend::close_all() {
    // The loop ends only because each destroy reaches on_destroyed, which erases that entry.
    // Taking the back entry each time avoids iterating a vector that shrinks.
    while (!entries_.empty()) {
        GtkWidget* window = entries_.back()->window;
        gtk_widget_destroy(window);  // on_destroyed removes the entry
    }
}

// A linear search that returns the first entry with the label, or null when there is none.
GtkBackend::WindowEntry* GtkBackend::find(std::string_view label) const {
    for (const auto& entry : entries_)
        if (entry->config.label == label) return entry.get();
    return nullptr;
}

// Answers every request on the page scheme. A request off the page origin, a missing asset table,
// or a path that resolves to nothing fails as not found. Otherwise the body goes out as 200 with
// its content type, plus the security policy for HTML.
void GtkBackend::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> response;
    if (uri && is_page_uri(uri) && context_.assets)
        response = serve_asset(*context_.assets, context_.content_security_policy, path ? path : "/");
    if (!response) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(response->body.size());
    // The body is copied into GBytes because response is destroyed when this method returns.
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
    // Headers are set besides the content type because the security policy can only travel as a
    // header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (response->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkBackend::on_committed(WindowEntry& entry) {
    auto core = core_.lock();
    if (!core) return;
    // The old document's page is closed in the core and dropped from by_page_ before a new one may
    // open.
    if (entry.page) {
        by_page_.erase(entry.page);
        core->close_page(entry.page);
    }
    entry.page = 0;
    // ready is reset, so drain holds items back until the new document's bridge sends its first
    // message.
    entry.ready = false;
    const char* uri = webkit_web_view_get_uri(entry.view);
    // Only a document on the page origin gets a page; any other document keeps page 0, which
    // on_message ignores.
    if (uri && is_page_uri(uri)) {
        entry.page = core->open_page(entry.config.label);
        by_page_[entry.page] = &entry;
    }
}

void GtkBackend::on_message(WindowEntry& entry, const std::string& text) {
    auto core = core_.lock();
    if (!core || !entry.page) return;
    const char* uri = webkit_web_view_get_uri(entry.view);
    if (!uri || !is_page_uri(uri)) return;  // calls are answered only on our own origin
    if (!entry.ready) {
        entry.ready = true;
        // The first message shows that the page's bridge exists, so items queued since the commit
        // are delivered before this message is handled.
        drain(entry.page);  // what was queued before the bridge existed
    }
    core->receive(entry.page, text, context_.capability, handler_);
}

void GtkBackend::on_destroyed(WindowEntry* entry) {
    // Handlers are disconnected first so that none runs with this entry after it is erased below.
    // The content manager reference taken in create_windows is released here.
    g_signal_handlers_disconnect_by_data(entry->content, entry);
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    g_signal_handlers_disconnect_by_data(entry->window, entry);
    g_object_unref(entry->content);
    if (auto core = core_.lock(); core && entry->page) core->close_page(entry->page);
    by_page_.erase(entry->page);
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(entry->config.label);
    }
    // entry no longer points to a valid object after this line.
    std::erase_if(entries_, [entry](const auto& e) { return e.get() == entry; });
    // When the last window closes, the main loop quits and App::run then ends the process. Outside
    // a running loop, as in tests, nothing is quit.
    if (entries_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::schedule_drain(const std::shared_ptr<ShellCore>&, std::uint64_t page) {
    // The drain is posted through run_on_main and holds the backend weakly, so a task that runs
    // after the backend ends does nothing.
    run_on_main([self = weak_from_this(), page] {
        if (auto backend = self.lock()) backend->drain(page);
    });
}

void GtkBackend::drain(std::uint64_t page) {
    auto core = core_.lock();
    if (!core) return;
    auto it = by_page_.find(page);
    if (it == by_page_.end()) {
        (void)core->take(page);
        return;
    }
    WindowEntry& entry = *it->second;
    if (!entry.ready) return;  // kept until the page's first message
    auto items = core->take(page);
    if (items.empty()) return;
    const char* uri = webkit_web_view_get_uri(entry.view);
    // Items already taken are dropped when the view has left the page origin.
    if (!uri || !is_page_uri(uri)) return;
    // All items go in one call. deliver_body parses the batch and hands each item to the bridge,
    // logging a failing item without stopping the rest.
    Json batch = Json::array();
    for (auto& item : items) batch.push_back(std::move(item));
    // Texts from outside (a child's output) may hold invalid UTF-8: replaced, never fatal.
    const std::string text = batch.dump(-1, ' ', false, Json::error_handler_t::replace);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The JSON text is passed as the argument named batch, the variable that deliver_body reads.
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(text.c_str()));
    // A null world name runs the body in the page's default script world, where window.__korvel is
    // looked up. The result is finished and discarded in on_delivered.
    webkit_web_view_call_async_javascript_function(entry.view, deliver_body, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, on_delivered, nullptr);
}

bool GtkBackend::has_window(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.find(label) != labels_.end();
}

void GtkBackend::window_op(std::string_view label, WindowOp op) {
    // The label is copied into the task. A label with no window by the time the task runs is
    // ignored.
    run_on_main([self = weak_from_this(), label = std::string(label), op] {
        auto backend = self.lock();
        if (!backend) return;
        if (auto* entry = backend->find(label)) backend->apply(*entry, op);
    });
}

void GtkBackend::apply(WindowEntry& entry, WindowOp op) {
    GtkWindow* window = GTK_WINDOW(entry.window);
    switch (op) {
        case WindowOp::Minimize: gtk_window_iconify(window); break;
        case WindowOp::Unminimize: gtk_window_deiconify(window); break;
        case WindowOp::Hide: gtk_widget_hide(entry.window); break;
        case WindowOp::SetFocus: gtk_window_present(window); break;
        // This asks the window to close; the entry goes only when the destroy signal follows.
        case WindowOp::Close: gtk_window_close(window); break;
        case WindowOp::ToggleMaximize:
            if (gtk_window_is_maximized(window)) {
                gtk_window_unmaximize(window);
            } else {
                gtk_window_maximize(window);
            }
            break;
        case WindowOp::StartDragging: {
            gint x = 0, y = 0;
            // Example: a press at root (400.6, 120.2) starts the move from (401, 120), so the
            // window keeps the spot under the pointer even if the pointer has moved since.
            if (entry.press) {
                // The window manager moves the window by the pointer's way from this point on:
                // the way since the press counts too.
                x = static_cast<gint>(std::lround(entry.press->first));
                y = static_cast<gint>(std::lround(entry.press->second));
                entry.press.reset();  // the window manager takes the release
            } else {
                // Without a recorded press, the move starts from the pointer's current position.
                // Without a pointer device, nothing happens.
                GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(entry.window));
                GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                if (!pointer) break;
                gdk_device_get_position(pointer, nullptr, &x, &y);
            }
            // The move is started for button 1, the same button whose presses are recorded above.
            gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
            break;
        }
    }
}

// Flushes stdio and ends the process at once, without static destructors, as App::run does.
void GtkBackend::exit(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

template <class T>
T& GtkBackend::find_plugin(std::string_view what) {
    // Returns the first plugin, in the order added, whose dynamic type implements T. When none
    // does, common::fatal is called with the plugin's name in the text.
    for (auto& plugin : plugins_)
        if (auto* p = dynamic_cast<T*>(plugin.get())) return *p;
    common::fatal(fmt::format("the {} plugin is not registered", what));
}

Dialog& GtkBackend::dialog() { return find_plugin<Dialog>("dialog"); }
Opener& GtkBackend::opener() { return find_plugin<Opener>("opener"); }
Updater& GtkBackend::updater() { return find_plugin<Updater>("updater"); }

// Resources are looked up in the executable's folder.
std::expected<std::filesystem::path, std::string> GtkBackend::resource_dir() { return executable_dir(); }

}  // namespace shell
