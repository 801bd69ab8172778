#pragma once
// ShellCore: the part of the shell that needs no GUI. It keeps the delivery queue of every page,
// the answers of page calls, the state store and the plugins, and talks to the window system
// only through a Backend (GTK in the program, a recorder in HeadlessApp).
//
// Pages: each load of a document in a web view is one page with its own id. Calls, channels and
// answers belong to the page that made the call; when the document goes (navigation, reload,
// window closed) its id is retired and everything still queued for it is dropped.
//
// Threads: every public method may be called from any thread. The queue of a page is drained
// by Backend::schedule_drain's callback, which the GTK backend runs on the main thread; items
// leave a queue in the order they entered it.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "launcher/shell/shell.h"

namespace shell {

enum class WindowOp { Minimize, Unminimize, SetFocus, Close, ToggleMaximize, StartDragging, Hide };
[[nodiscard]] std::string_view window_op_name(WindowOp op);

// What the core needs of the window system.
class Backend {
public:
    virtual ~Backend() = default;
    // Items were queued for `page` and no drain is pending: arrange for core.take(page) to be
    // delivered. Called without any lock of the core held.
    virtual void schedule_drain(const std::shared_ptr<ShellCore>& core, std::uint64_t page) = 0;
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    virtual void window_op(std::string_view label, WindowOp op) = 0;
    [[noreturn]] virtual void exit(int code) = 0;
    [[nodiscard]] virtual Dialog& dialog() = 0;
    [[nodiscard]] virtual Opener& opener() = 0;
    [[nodiscard]] virtual Updater& updater() = 0;
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
};

// The commands the page may call: the application's own and the shell's window commands.
struct Capability {
    std::vector<std::string> app_commands;    // handed to the CommandHandler
    std::vector<std::string> shell_commands;  // e.g. "window:minimize"
    [[nodiscard]] bool allows_app(std::string_view command) const;
    [[nodiscard]] bool allows_shell(std::string_view command) const;
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    static std::shared_ptr<ShellCore> create(std::shared_ptr<Backend> backend);

    // Handles for the launcher's code.
    [[nodiscard]] AppHandle handle();
    [[nodiscard]] std::optional<Window> window(std::string_view label);

    // Pages.
    std::uint64_t open_page(std::string window_label);
    void close_page(std::uint64_t page);
    [[nodiscard]] std::optional<std::string> page_window(std::uint64_t page) const;

    // Queues one message for the page; false when the page is gone.
    bool enqueue(std::uint64_t page, Json message);
    // Queues an event for every open page, under one lock so all pages see one order.
    void emit(std::string_view event, const Json& payload);
    // Everything queued for `page`, oldest first; clears its pending-drain mark.
    [[nodiscard]] std::vector<Json> take(std::uint64_t page);

    // An Invoke for a call of `page` (answers go to the page's queue).
    [[nodiscard]] Invoke make_invoke(std::uint64_t page, std::uint64_t call_id, std::string command, Json args);

    // Handles one message the page posted ({id, cmd, args} as JSON text): decodes it, checks
    // the capability, runs window commands and hands launcher commands to `handler`. Messages
    // that cannot be answered (bad JSON, no id) are dropped. Runs on the calling thread.
    void receive(std::uint64_t page, std::string_view text, const Capability& capability,
                 const CommandHandler& handler);

    // State store.
    void* state_ptr(std::type_index type);
    void manage(std::type_index type, std::shared_ptr<void> value);

    [[nodiscard]] Backend& backend() { return *backend_; }
    [[nodiscard]] std::shared_ptr<Backend> backend_ptr() const { return backend_; }

private:
    explicit ShellCore(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    struct Page {
        std::string window_label;
        std::deque<Json> items;
        bool drain_pending = false;
    };

    std::shared_ptr<Backend> backend_;
    mutable std::mutex mutex_;  // pages_ and next_page_
    std::map<std::uint64_t, Page> pages_;
    std::uint64_t next_page_ = 1;
    std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace shell
