#pragma once
// The GTK side of the shell: windows with their web views, the page scheme, the page's messages
// and the delivery of the page queues. Everything here runs on the GTK main thread except the
// Backend methods, which post their work there.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "launcher/shell/app.h"
#include "launcher/shell/core.h"

namespace shell {

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
public:
    struct WindowEntry {
        GtkBackend* backend = nullptr;
        WindowConfig config;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;  // our reference
        std::uint64_t page = 0;  // the current document on our origin; 0 for none
        bool ready = false;      // the document has posted a message, so its bridge is loaded
        // Where the left button went down in the view (root coordinates, application pixels),
        // while it is held: a move the page asks for starts from there.
        std::optional<std::pair<double, double>> press;
    };

    GtkBackend(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
               StopWording stop_wording, StopReport stop_report, CommandHandler handler);
    ~GtkBackend() override;

    void attach(const std::shared_ptr<ShellCore>& core);
    void create_windows();
    void run_setup();
    void show_windows();
    void close_all();
    [[nodiscard]] WindowEntry* find(std::string_view label) const;

    // Backend
    void schedule_drain(const std::shared_ptr<ShellCore>& core, std::uint64_t page) override;
    bool has_window(std::string_view label) override;
    void window_op(std::string_view label, WindowOp op) override;
    [[noreturn]] void exit(int code) override;
    Dialog& dialog() override;
    Opener& opener() override;
    Updater& updater() override;
    std::expected<std::filesystem::path, std::string> resource_dir() override;

    // Signal handlers' entry points.
    void serve(WebKitURISchemeRequest* request);
    void on_committed(WindowEntry& entry);
    void on_message(WindowEntry& entry, const std::string& text);
    void on_destroyed(WindowEntry* entry);

private:
    void drain(std::uint64_t page);
    [[noreturn]] void stop_start(const std::string& detail);
    void apply(WindowEntry& entry, WindowOp op);
    template <class T>
    T& find_plugin(std::string_view what);

    Context context_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    StopWording stop_wording_;
    StopReport stop_report_;
    CommandHandler handler_;
    std::weak_ptr<ShellCore> core_;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<WindowEntry>> entries_;  // main thread
    std::map<std::uint64_t, WindowEntry*> by_page_;      // main thread
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // windows that exist, for any thread
};

}  // namespace shell
