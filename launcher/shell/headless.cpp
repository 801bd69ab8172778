/*
 * Runs a ShellCore whose backend, HeadlessBackend, records instead of showing: each drain takes
 * the page's queued JSON messages from the core and turns them into Delivery records under one
 * mutex, and a condition variable wakes the waiting helpers (wait_answer, wait_until,
 * wait_open_dialogs), which give up after a timeout. HeadlessApp holds only the core, and reaches
 * the backend's state through backend_of. Its constructor opens page "main" and records its id;
 * make_invoke sends calls to that page, and remove_window forgets it and closes it in the core.
 * The dialog, opener and resource folder answer from fields the test sets.
 */
#include "launcher/shell/headless.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "launcher/shell/core.h"
#include "launcher/shell/known_folders.h"

namespace shell {

namespace {

using Delivery = HeadlessApp::Delivery;

// The message's "type" picks the kind; any type other than resolve, reject or channel is read as
// an event. A missing required key throws from at(), while a reject's cause and detail default to
// empty.
Delivery to_delivery(const Json& m) {
    Delivery d{};
    const auto& type = m.at("type").get_ref<const std::string&>();
    if (type == "resolve") {
        d.kind = Delivery::Kind::Resolve;
        d.call_id = m.at("id").get<std::uint64_t>();
        d.payload = m.at("value");
    } else if (type == "reject") {
        d.kind = Delivery::Kind::Reject;
        d.call_id = m.at("id").get<std::uint64_t>();
        d.payload = m.at("error");
        d.cause = m.value("cause", std::string());
        d.detail = m.value("detail", std::string());
    } else if (type == "channel") {
        d.kind = Delivery::Kind::Channel;
        d.channel = m.at("channel").get<std::uint32_t>();
        d.payload = m.at("message");
    } else {
        d.kind = Delivery::Kind::Event;
        d.event = m.at("event").get<std::string>();
        d.payload = m.at("payload");
    }
    return d;
}

}  // namespace

// Records what the GTK backend would show. Owned by the core, so late answers from detached
// threads find it alive even after the HeadlessApp is gone.
class HeadlessBackend final : public Backend, public Dialog, public Opener, public Updater {
public:
    // The updater's config always reports install mode "passive".
    HeadlessBackend() { config_.install_mode = "passive"; }

    void schedule_drain(const std::shared_ptr<ShellCore>& core, std::uint64_t page) override {
        // Delivery happens at once on the calling thread; drain_mutex_ keeps the queue's order
        // when several threads drain at the same time.
        std::lock_guard drain(drain_mutex_);
        // drain_mutex_ is held over both take and append, so two draining threads cannot add their
        // batches in the reverse of the order they took them; mutex_ is taken only for the append.
        auto items = core->take(page);
        std::lock_guard lock(mutex_);
        for (const auto& m : items) deliveries_.push_back(to_delivery(m));
        // Wakes every waiter; each waiter re-checks its own predicate.
        changed_.notify_all();
    }
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows_.count(std::string(label)) != 0;
    }
    void window_op(std::string_view label, WindowOp op) override {
        std::lock_guard lock(mutex_);
        // Operations on an unknown or removed window are dropped, so window_ops shows nothing for
        // it.
        if (windows_.count(std::string(label)) == 0) return;
        ops_[std::string(label)].emplace_back(window_op_name(op));
    }
    // The code is recorded before the throw, so exit_code() shows it even though only the calling
    // thread's work unwinds.
    [[noreturn]] void exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            exit_code_ = code;
        }
        throw HeadlessExit{code};
    }
    Dialog& dialog() override { return *this; }
    Opener& opener() override { return *this; }
    Updater& updater() override { return *this; }
    // A folder set by the test wins; otherwise this falls back to executable_dir(), after the lock
    // is released.
    std::expected<std::filesystem::path, std::string> resource_dir() override {
        {
            std::lock_guard lock(mutex_);
            if (resource_dir_) return *resource_dir_;
        }
        return executable_dir();
    }

    // The title is not used, but the filters of every request are recorded, even one that is held.
    // A held dialog stores its callback and returns unanswered; otherwise the answer is copied
    // under the lock and the callback runs after the lock is released, so a callback that calls
    // into this backend again does not block on mutex_.
    void pick_file(std::string, std::vector<FileFilter> filters,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
        std::optional<std::filesystem::path> answer;
        {
            std::lock_guard lock(mutex_);
            dialog_requests_.push_back(std::move(filters));
            if (hold_dialogs_) {
                open_dialogs_.push_back(std::move(done));
                changed_.notify_all();
                return;
            }
            answer = dialog_answer_;
        }
        done(std::move(answer));
    }
    // The address is recorded even when the opener is told to fail.
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        if (opener_failure_) return std::unexpected(*opener_failure_);
        return {};
    }
    const UpdaterConfig& config() const override { return config_; }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex drain_mutex_;
    std::vector<Delivery> deliveries_;
    // Starts with "main" to match the page the HeadlessApp constructor opens.
    std::set<std::string> windows_{"main"};
    // Maps a window label to the core's page id for it.
    std::map<std::string, std::uint64_t> pages_;
    std::map<std::string, std::vector<std::string>> ops_;
    std::vector<std::string> urls_;
    std::optional<std::string> opener_failure_;
    std::optional<std::filesystem::path> dialog_answer_;
    std::vector<std::vector<FileFilter>> dialog_requests_;
    bool hold_dialogs_ = false;
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> open_dialogs_;
    std::optional<std::filesystem::path> resource_dir_;
    std::optional<int> exit_code_;
    // Atomic and starting at 1, so ids from concurrent make_invoke calls differ without the lock,
    // and none equals the 0 left in the call_id of channel and event deliveries.
    std::atomic<std::uint64_t> next_call_{1};
    UpdaterConfig config_;
};

namespace {
// The static_cast holds because the constructor always creates the core with a HeadlessBackend.
HeadlessBackend& backend_of(const std::shared_ptr<ShellCore>& core) {
    return static_cast<HeadlessBackend&>(core->backend());
}
}  // namespace

HeadlessApp::HeadlessApp() : core_(ShellCore::create(std::make_shared<HeadlessBackend>())) {
    auto page = core_->open_page("main");
    std::lock_guard lock(backend_of(core_).mutex_);
    backend_of(core_).pages_["main"] = page;
}

HeadlessApp::~HeadlessApp() = default;

AppHandle HeadlessApp::handle() const { return core_->handle(); }

Invoke HeadlessApp::make_invoke(std::string command, Json args, std::uint64_t* call_id) {
    auto& b = backend_of(core_);
    std::uint64_t id = b.next_call_.fetch_add(1);
    if (call_id) *call_id = id;
    // Once "main" has been removed, the call goes to page id 0.
    std::uint64_t page = 0;
    {
        std::lock_guard lock(b.mutex_);
        auto it = b.pages_.find("main");
        if (it != b.pages_.end()) page = it->second;
    }
    return core_->make_invoke(page, id, std::move(command), std::move(args));
}

// Returns nullopt on timeout. The scan takes the first resolve or reject for this id; a reject's
// payload must be a JSON string, or get<std::string>() throws.
std::optional<std::expected<Json, std::string>> HeadlessApp::wait_answer(std::uint64_t id,
                                                                         std::chrono::milliseconds timeout) {
    auto& b = backend_of(core_);
    std::unique_lock lock(b.mutex_);
    std::optional<std::expected<Json, std::string>> answer;
    // wait_for with a predicate checks it before waiting, so an answer that has already arrived
    // returns at once.
    b.changed_.wait_for(lock, timeout, [&] {
        for (const auto& d : b.deliveries_) {
            if (d.call_id != id) continue;
            if (d.kind == Delivery::Kind::Resolve) {
                answer = d.payload;
                return true;
            }
            if (d.kind == Delivery::Kind::Reject) {
                answer = std::unexpected(d.payload.get<std::string>());
                return true;
            }
        }
        return false;
    });
    return answer;
}

std::vector<HeadlessApp::Delivery> HeadlessApp::deliveries() const {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    return b.deliveries_;
}

// Filters a copy from deliveries(), so the lock is held only while copying.
std::vector<Json> HeadlessApp::channel_messages(std::uint32_t channel) const {
    std::vector<Json> out;
    for (const auto& d : deliveries())
        if (d.kind == Delivery::Kind::Channel && d.channel == channel) out.push_back(d.payload);
    return out;
}

std::vector<std::pair<std::string, Json>> HeadlessApp::events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& d : deliveries())
        if (d.kind == Delivery::Kind::Event) out.emplace_back(d.event, d.payload);
    return out;
}

// pred runs while mutex_ is held, so it must not call HeadlessApp members that lock it, such as
// deliveries(), or the thread deadlocks on itself.
bool HeadlessApp::wait_until(const std::function<bool(const std::vector<Delivery>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    auto& b = backend_of(core_);
    std::unique_lock lock(b.mutex_);
    return b.changed_.wait_for(lock, timeout, [&] { return pred(b.deliveries_); });
}

std::vector<std::string> HeadlessApp::window_ops(std::string_view label) const {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    auto it = b.ops_.find(std::string(label));
    return it == b.ops_.end() ? std::vector<std::string>{} : it->second;
}

// The window and its page are forgotten under the lock, but close_page is called after the lock is
// released, so any backend call it makes can take mutex_.
void HeadlessApp::remove_window(std::string_view label) {
    auto& b = backend_of(core_);
    std::optional<std::uint64_t> page;
    {
        std::lock_guard lock(b.mutex_);
        b.windows_.erase(std::string(label));
        auto it = b.pages_.find(std::string(label));
        if (it != b.pages_.end()) {
            page = it->second;
            b.pages_.erase(it);
        }
    }
    if (page) core_->close_page(*page);
}

std::vector<std::string> HeadlessApp::opened_urls() const {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    return b.urls_;
}

void HeadlessApp::set_opener_failure(std::optional<std::string> text) {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    b.opener_failure_ = std::move(text);
}

void HeadlessApp::set_dialog_answer(std::optional<std::filesystem::path> file) {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    b.dialog_answer_ = std::move(file);
}

void HeadlessApp::hold_dialogs() {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    b.hold_dialogs_ = true;
}

// Pending callbacks are swapped out under the lock and run after it is released, all with the
// answer as it stood at release; dialogs opened after this are answered at once, because holding
// is off.
void HeadlessApp::release_dialogs() {
    auto& b = backend_of(core_);
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> open;
    std::optional<std::filesystem::path> answer;
    {
        std::lock_guard lock(b.mutex_);
        b.hold_dialogs_ = false;
        open.swap(b.open_dialogs_);
        answer = b.dialog_answer_;
    }
    for (auto& done : open) done(answer);
}

// Counts dialogs held open at once; released dialogs leave open_dialogs_ empty.
bool HeadlessApp::wait_open_dialogs(std::size_t count, std::chrono::milliseconds timeout) const {
    auto& b = backend_of(core_);
    std::unique_lock lock(b.mutex_);
    return b.changed_.wait_for(lock, timeout, [&] { return b.open_dialogs_.size() >= count; });
}

std::vector<std::vector<FileFilter>> HeadlessApp::dialog_requests() const {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    return b.dialog_requests_;
}

void HeadlessApp::set_resource_dir(std::filesystem::path dir) {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    b.resource_dir_ = std::move(dir);
}

// Stays nullopt until exit() has been called.
std::optional<int> HeadlessApp::exit_code() const {
    auto& b = backend_of(core_);
    std::lock_guard lock(b.mutex_);
    return b.exit_code_;
}

}  // namespace shell
