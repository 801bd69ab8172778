#include <cstdio>
#include <mutex>
#include <unistd.h>

#include <gdk/gdkx.h>

#include "launcher/shell/app.h"
#include "launcher/shell/backend_gtk.h"
#include "launcher/shell/failure_window.h"

namespace shell {

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::start_check(StartCheck check) {
    start_check_ = std::move(check);
    return *this;
}

Builder& Builder::stop_wording(StopWording wording) {
    stop_wording_ = std::move(wording);
    return *this;
}

Builder& Builder::stop_report(StopReport report) {
    stop_report_ = std::move(report);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
    // Process-wide names, set by the first application of the process.
    if (!context.identifier.empty() && !g_get_prgname()) g_set_prgname(context.identifier.c_str());
    static std::once_flag named;
    std::call_once(named, [&] {
        if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
    });
    // Before GTK: it starts threads and opens descriptors, and aborts when it cannot.
    if (start_check_)
        if (auto held = start_check_(); !held)
            stop_start(context.product_name, stop_wording_, stop_report_, held.error());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    auto backend = std::make_shared<GtkBackend>(std::move(context), std::move(plugins_), std::move(setup_),
                                                std::move(stop_wording_), std::move(stop_report_), std::move(handler_));
    auto core = ShellCore::create(backend);
    backend->attach(core);
    return App(std::move(core), std::move(backend));
}

App::App(std::shared_ptr<ShellCore> core, std::shared_ptr<GtkBackend> backend)
    : core_(std::move(core)), backend_(std::move(backend)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
    if (backend_) backend_->close_all();
}

AppHandle App::handle() const { return core_->handle(); }

void App::start() {
    backend_->create_windows();
    backend_->run_setup();
    backend_->show_windows();
}

void App::run() {
    start();
    gtk_main();
    // Detached threads may still be logging: end without running static destructors.
    std::fflush(nullptr);
    ::_exit(0);
}

bool App::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The bound is read from the clock after every iteration, not left to a timer source: a
    // source is dispatched only in an iteration where no source of a higher priority is ready,
    // so a view kept busy would hold it off, and the wait with it, for good.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A short tick, so a condition that no GLib event announces is looked at often enough.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = false;
    while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return held;
}

std::optional<std::uint64_t> App::native_window_id(std::string_view label) const {
    auto* entry = backend_->find(label);
    if (!entry) return std::nullopt;
    GdkWindow* window = gtk_widget_get_window(entry->window);
    if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(window));
}

std::optional<std::string> App::current_uri(std::string_view label) const {
    auto* entry = backend_->find(label);
    if (!entry) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

}  // namespace shell
