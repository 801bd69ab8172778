// The shell's plugins: native file dialogs, opening addresses with the system's default program,
// and the updater's settings.

#include <cctype>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "launcher/shell/app.h"
#include "launcher/shell/main_thread_gtk.h"

namespace shell {

namespace {

// "iso" -> "*.[iI][sS][oO]": GTK's patterns are case-sensitive, extensions are not.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The application's window the dialog belongs to: the focused one, else the first one shown.
GtkWindow* dialog_parent() {
    GtkWindow* shown = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
            gtk_window_get_transient_for(window))
            continue;
        if (gtk_window_is_active(window)) {
            shown = window;
            break;
        }
        if (!shown) shown = window;
    }
    g_list_free(windows);
    return shown;
}

// Where the keyboard was when a dialog opened: the window and its focus widget, held weakly (either
// may go while the dialog is open).
class KeyboardPlace {
public:
    explicit KeyboardPlace(GtkWindow* window)
        : window_(window), focus_(window ? gtk_window_get_focus(window) : nullptr) {
        if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        if (focus_) g_object_add_weak_pointer(G_OBJECT(focus_), reinterpret_cast<gpointer*>(&focus_));
    }
    KeyboardPlace(const KeyboardPlace&) = delete;
    KeyboardPlace& operator=(const KeyboardPlace&) = delete;
    ~KeyboardPlace() {
        if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        if (focus_) g_object_remove_weak_pointer(G_OBJECT(focus_), reinterpret_cast<gpointer*>(&focus_));
    }

    // Where the keyboard goes once a transient dialog has gone is the window manager's choice,
    // and it may be no window at all: the window asks for it with the time of the key or click
    // that closed the dialog, and its focus widget (the web view) takes it back.
    void give_back(guint32 time) const {
        if (!window_) return;
        gtk_window_present_with_time(window_, time);
        if (focus_ && gtk_widget_get_toplevel(focus_) == GTK_WIDGET(window_)) gtk_widget_grab_focus(focus_);
    }

private:
    GtkWindow* window_;
    GtkWidget* focus_;
};

class DialogPlugin final : public Plugin, public Dialog {
public:
    std::string_view name() const override { return "dialog"; }

    void pick_file(std::string title, std::vector<FileFilter> filters,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
        run_on_main([this, title = std::move(title), filters = std::move(filters), done = std::move(done)]() mutable {
            if (open_) {
                // A second dialog would let two answers race for one choice: the open one comes
                // forward and this call chose nothing.
                gtk_native_dialog_show(GTK_NATIVE_DIALOG(open_));
                done(std::nullopt);
                return;
            }
            GtkWindow* parent = dialog_parent();
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
                                                                        GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            // Left to itself the chooser starts in its list of recently used files. With that list
            // empty (a new user), the key that opens the location entry (Ctrl+L, or typing "/")
            // focuses an entry that is not realized yet, and the key's release is then sent to it:
            // "Gtk-CRITICAL gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT' failed". A
            // start in a folder has the entry realized, and a list to choose from.
            if (const char* home = g_get_home_dir())
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), home);
            open_ = chooser;
            for (const auto& filter : filters) {
                GtkFileFilter* f = gtk_file_filter_new();
                gtk_file_filter_set_name(f, filter.name.c_str());
                for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);  // takes the filter
            }
            struct Pending {
                DialogPlugin* plugin;
                std::function<void(std::optional<std::filesystem::path>)> done;
                KeyboardPlace keyboard;
            };
            g_signal_connect_data(
                chooser, "response",
                G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                    auto* pending = static_cast<Pending*>(data);
                    std::optional<std::filesystem::path> chosen;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                            chosen = std::filesystem::path(file);
                            g_free(file);
                        }
                    }
                    pending->plugin->open_ = nullptr;
                    pending->keyboard.give_back(gtk_get_current_event_time());
                    pending->done(std::move(chosen));
                    g_object_unref(dialog);
                }),
                new Pending{this, std::move(done), KeyboardPlace(parent)},
                [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
    }

private:
    GtkFileChooserNative* open_ = nullptr;  // main thread
};

class OpenerPlugin final : public Plugin, public Opener {
public:
    std::string_view name() const override { return "opener"; }

    // GIO starts the default handler with an argument vector; no shell sees the address.
    std::expected<void, std::string> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
        std::string text = error ? error->message : "cannot open the address";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
};

class UpdaterPlugin final : public Plugin, public Updater {
public:
    std::string_view name() const override { return "updater"; }
    void init(const Context& context) override { config_ = context.updater; }
    const UpdaterConfig& config() const override { return config_; }

private:
    UpdaterConfig config_;
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace shell
