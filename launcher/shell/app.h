#pragma once
// Building and running the application: the builder with its plugins, setup hook and command
// handler; the application context (configuration, capability, assets); the event loop.
//
// Threads: Builder, App::start, App::run and the test helpers run on the process's main thread,
// which becomes the GTK thread. The setup hook and the command handler are called there too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/shell/assets.h"
#include "launcher/shell/core.h"
#include "launcher/shell/shell.h"

namespace shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // on the page origin
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool center = false;
    bool decorations = true;
    // The colour the window and its web view show until the page paints ("#rrggbb"); none keeps
    // the toolkit's.
    std::optional<std::string> background;
};

// What the application hands to the shell once, before it starts.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;  // configured policy; the shell adds script-src
    UpdaterConfig updater;
    Capability capability;
    std::shared_ptr<const AssetSource> assets;
    // Developer tools and the web view's own context menu (off in release builds).
    bool developer_tools = false;
    // The web view's data folder (local storage). None: "<local data>/<identifier>/webview", or
    // an ephemeral profile when the local data folder is unknown.
    std::optional<std::filesystem::path> data_dir;
    // The windows' icon as encoded images (PNG) of several sizes; those that decode are offered
    // to the window manager, which picks a size. None that decodes: the windows have no icon.
    std::vector<std::vector<std::uint8_t>> window_icons;
    // GTK CSS for the lists the web views open for a select: the toolkit draws those lists, out
    // of the page's reach. It applies to each such list (its window, scrolled window, tree view
    // and scroll bars) and to no other widget. Empty: the toolkit theme's look.
    std::string option_list_css;
};

// A plugin of the shell. The dialog, opener and updater plugins also implement their
// interfaces of shell.h, through which AppHandle reaches them.
class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual void init(const Context& context) { (void)context; }
};
[[nodiscard]] std::unique_ptr<Plugin> dialog_plugin();   // GtkFileChooserNative
[[nodiscard]] std::unique_ptr<Plugin> opener_plugin();   // GIO's default handler for an address
[[nodiscard]] std::unique_ptr<Plugin> updater_plugin();  // the updater settings of the context

// Returns a failure text to stop start-up.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// What must hold before GTK, the web engine or its script engine starts (they abort, rather than
// fail, on some shortages); returns a failure text to stop start-up.
using StartCheck = std::function<std::expected<void, std::string>()>;
// The words of a stop's window besides its text, in the language its text is in: the line above the
// text and the label of the button that closes it.
struct StopTexts {
    std::string headline;
    std::string close;
};
// A stop's words, given the product's name.
using StopWording = std::function<StopTexts(std::string_view product)>;
// Where a stop is reported besides stderr (a log), given its line.
using StopReport = std::function<void(const std::string& line)>;

class GtkBackend;

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();  // closes the windows (tests); the program never destroys its App

    [[nodiscard]] AppHandle handle() const;

    // Creates the windows of the context, runs the setup hook (a failure goes to stderr and into
    // a message window, see failure_window.h, and is then fatal), then shows the windows and loads
    // their pages.
    void start();
    // start(), then the event loop. When the last window closes the process ends with exit
    // code 0 without running static destructors, so detached threads that still log cannot
    // meet destroyed objects.
    [[noreturn]] void run();

    // For tests and benchmarks: runs the event loop until `done` holds or `timeout` passes;
    // returns whether `done` held.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs `body` as the body of an async function in the page of window `label` and waits
    // for the value it returns (awaited), as JSON text; a thrown error is the failure.
    // Defined only in launcher_shell_test_seam, which tests and benchmarks link and the program
    // never does: a release build cannot run script of its choosing in the page.
    [[nodiscard]] std::expected<std::string, std::string> evaluate(
        std::string_view label, const std::string& body,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The X11 window id of window `label`, once it is shown.
    [[nodiscard]] std::optional<std::uint64_t> native_window_id(std::string_view label) const;
    // The address the web view of `label` shows.
    [[nodiscard]] std::optional<std::string> current_uri(std::string_view label) const;

private:
    friend class Builder;
    App(std::shared_ptr<ShellCore> core, std::shared_ptr<GtkBackend> backend);
    std::shared_ptr<ShellCore> core_;
    std::shared_ptr<GtkBackend> backend_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plugins are initialised in the order they were added.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    // Run by build() before GTK starts; a failure stops as a failed setup hook does.
    Builder& start_check(StartCheck check);
    // The stop window's words; "<product> cannot start" and "Close" when none are given.
    Builder& stop_wording(StopWording wording);
    Builder& stop_report(StopReport report);
    Builder& invoke_handler(CommandHandler handler);
    // Opens the window system and initialises the plugins. Fails without a display.
    [[nodiscard]] std::expected<App, std::string> build(Context context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    StartCheck start_check_;
    StopWording stop_wording_;
    StopReport stop_report_;
    CommandHandler handler_;
};

}  // namespace shell
