#pragma once
// A running shell without GTK, for tests of commands and of the launcher's threads. It gives
// real AppHandle, Invoke, Channel and Responder objects and records what would reach the page
// and the windows, in order.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/shell/shell.h"

namespace shell {

// What AppHandle::exit throws in a HeadlessApp, after recording the code.
struct HeadlessExit {
    int code = 0;
};

class HeadlessApp {
public:
    struct Delivery {  // one item of the page's delivery queue, in arrival order
        enum class Kind { Resolve, Reject, Channel, Event } kind;
        std::uint64_t call_id = 0;   // Resolve/Reject
        std::uint32_t channel = 0;   // Channel
        std::string event;           // Event
        Json payload;                // the value, the rejection text as a JSON string, the message
        std::string cause;           // Reject: the cause code beside the text, or empty
        std::string detail;          // Reject: the small print beside the text (see Responder::reject), or empty
    };

    HeadlessApp();  // one window "main"
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    [[nodiscard]] AppHandle handle() const;

    // A call as the page would make it; channels in `args` are {"__channel": n}. Returns the id.
    Invoke make_invoke(std::string command, Json args, std::uint64_t* call_id = nullptr);
    // Waits for the answer of call `id` (resolve: the value; reject: the text).
    [[nodiscard]] std::optional<std::expected<Json, std::string>> wait_answer(
        std::uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    [[nodiscard]] std::vector<Delivery> deliveries() const;
    [[nodiscard]] std::vector<Json> channel_messages(std::uint32_t channel) const;
    [[nodiscard]] std::vector<std::pair<std::string, Json>> events() const;
    // Waits until `pred(deliveries())` holds.
    bool wait_until(const std::function<bool(const std::vector<Delivery>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Window operations in order, e.g. "minimize", "unminimize", "set_focus".
    [[nodiscard]] std::vector<std::string> window_ops(std::string_view label = "main") const;
    void remove_window(std::string_view label);

    // Plugins: the opener records addresses and fails when told; the dialog answers as told.
    [[nodiscard]] std::vector<std::string> opened_urls() const;
    void set_opener_failure(std::optional<std::string> text);
    void set_dialog_answer(std::optional<std::filesystem::path> file);
    // While held, a file dialog stays open the way a player leaves it open: its answer waits
    // until release_dialogs(), which answers every open dialog with the set answer.
    void hold_dialogs();
    void release_dialogs();
    // Waits until `count` held dialogs are open at once.
    bool wait_open_dialogs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    [[nodiscard]] std::vector<std::vector<FileFilter>> dialog_requests() const;
    void set_resource_dir(std::filesystem::path dir);
    // exit() in tests records the code and ends only the calling thread's work (throws).
    [[nodiscard]] std::optional<int> exit_code() const;

private:
    std::shared_ptr<ShellCore> core_;
};

}  // namespace shell
