#pragma once
// The web-view application shell's interface to the launcher: what commands, the setup hook and
// the launcher's own threads may use. The implementation lives beside this header (WebKitGTK 4.1
// and GTK 3); nothing here names GTK, so callers never touch GUI objects.
//
// Threads: every method of AppHandle, Window, Channel and Responder may be called from any
// thread. Work that needs GTK is posted to the main thread, never waited for. Delivery to the
// page keeps one order per web view: a call's channel messages always reach the page before the
// call's answer, and events reach every listener in the order they were emitted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

class ShellCore;  // implementation detail: the running application

// A window of the application. Operations are posted to the main thread.
class Window {
public:
    [[nodiscard]] const std::string& label() const { return label_; }
    void minimize() const;
    void unminimize() const;
    // Takes the window off the screen (it stays alive); used just before the process ends.
    void hide() const;
    void set_focus() const;
    void close() const;
    void toggle_maximize() const;
    void start_dragging() const;

private:
    friend class ShellCore;
    Window(std::shared_ptr<ShellCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    std::shared_ptr<ShellCore> core_;
    std::string label_;
};

// A progress channel that the page created for one call (the argument {"__channel": n}).
class Channel {
public:
    // Queues `message` for the page. Returns false when the web view is gone.
    bool send(Json message) const;
    [[nodiscard]] std::uint32_t id() const { return id_; }

private:
    friend class ShellCore;
    friend class Invoke;
    Channel(std::shared_ptr<ShellCore> core, std::uint64_t view, std::uint32_t id)
        : core_(std::move(core)), view_(view), id_(id) {}
    std::shared_ptr<ShellCore> core_;
    std::uint64_t view_ = 0;
    std::uint32_t id_ = 0;
};

// The answer of one page call. The first resolve or reject wins; later ones are ignored. A
// Responder destroyed without an answer rejects the call with "the command gave no answer".
class Responder {
public:
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    ~Responder();
    void resolve(Json value);
    // The rejection's text, and beside it the failure's cause code when it has one (the page's
    // "reject" item then carries "cause"; without one it has no such key), and the small print
    // under the page's words ("detail", likewise): what the system said when the text is a
    // failure code the page words by itself, or the file that could not be read.
    void reject(std::string text, std::string_view cause = {}, std::string_view detail = {});

private:
    friend class ShellCore;
    struct Pending;
    explicit Responder(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    std::shared_ptr<Pending> pending_;
};

class Dialog;
class Opener;
class Updater;

// The handle to the running application: events, windows, plugins and the state store.
class AppHandle {
public:
    // Sends `payload` to every listener of `event` in every web view, in emit order.
    void emit(std::string_view event, Json payload) const;
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;

    // The one value of type T in the state store. A fatal error when none was stored.
    template <class T>
    [[nodiscard]] T& state() const {
        return *static_cast<T*>(state_ptr(std::type_index(typeid(T))));
    }
    template <class T>
    void manage(std::unique_ptr<T> value) const {
        manage_ptr(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    }

    [[nodiscard]] Dialog& dialog() const;
    [[nodiscard]] Opener& opener() const;
    [[nodiscard]] Updater& updater() const;

    // The folder of the running executable (the resource folder).
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const;

    // Ends the process with `code` (after the pending GTK work of this turn).
    [[noreturn]] void exit(int code) const;

private:
    friend class ShellCore;
    friend class Invoke;
    explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
    void* state_ptr(std::type_index type) const;
    void manage_ptr(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<ShellCore> core_;
};

// One call of a command by the page.
class Invoke {
public:
    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const Json& args() const { return args_; }
    [[nodiscard]] const AppHandle& app() const { return app_; }
    [[nodiscard]] Responder& responder() { return responder_; }

    // The argument under `key`, decoded; the failure is the shell's rejection text naming the key
    // and the command ("invalid args `key` for command `cmd`: <reason>").
    [[nodiscard]] std::expected<std::string, std::string> string_arg(std::string_view key) const;
    [[nodiscard]] std::expected<Json, std::string> json_arg(std::string_view key) const;  // present, any type
    [[nodiscard]] std::expected<Channel, std::string> channel_arg(std::string_view key) const;
    // The rejection text for a present argument that its command cannot decode.
    [[nodiscard]] std::string invalid_arg_text(std::string_view key, std::string_view reason) const;

private:
    friend class ShellCore;
    Invoke(std::string command, Json args, AppHandle app, Responder responder, std::uint64_t view)
        : command_(std::move(command)), args_(std::move(args)), app_(std::move(app)),
          responder_(std::move(responder)), view_(view) {}
    std::string command_;
    Json args_;
    AppHandle app_;
    Responder responder_;
    std::uint64_t view_ = 0;
};

// The launcher's handler of page calls: returns false for a name it does not know (the shell
// then rejects with its "command <name> not found" text); otherwise it takes the call over.
using CommandHandler = std::function<bool(Invoke&)>;

// The file-dialog plugin.
struct FileFilter {
    std::string name;                     // "Melee (ISO)"
    std::vector<std::string> extensions;  // without dots, matched in any letter case
};
class Dialog {
public:
    virtual ~Dialog() = default;
    // Shows a native open-file dialog titled `title`, modal to the application's window, on the
    // main thread and calls `done` (on the main thread) with the chosen file, or nothing when the
    // player cancelled. One dialog at a time: while one is open, another call brings it forward
    // and is answered with nothing.
    virtual void pick_file(std::string title, std::vector<FileFilter> filters,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The opener plugin: the system's default program for an address, started with argv only.
class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// The updater plugin's configuration; its check and install logic belong to the launcher.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // release manifest addresses
    std::string pubkey;                  // minisign public key (the key file's text, base64)
    std::string install_mode;            // "passive"
    std::string current_version;         // the application's version (the context's `version`)
};
class Updater {
public:
    virtual ~Updater() = default;
    [[nodiscard]] virtual const UpdaterConfig& config() const = 0;
};

}  // namespace shell
