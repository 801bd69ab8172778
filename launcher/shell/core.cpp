/*
 * Implements the GUI-free core of the shell: the page registry with per-page message queues,
 * one-shot answers for page calls, the type-keyed state store and the argument readers of Invoke.
 * Messages for a page collect under mutex_; the first one after a take sets drain_pending and,
 * once the lock is released, asks the backend to schedule a drain, whose take() empties the queue
 * and clears the mark. Responder shares a Pending whose atomic flag lets one answer reach the
 * queue, and dropping or overwriting an unanswered Responder queues a rejection. Window, AppHandle
 * and Channel forward to the core or its backend.
 */
#include "launcher/shell/core.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "common/fatal.h"

namespace shell {

std::string_view window_op_name(WindowOp op) {
    switch (op) {
        case WindowOp::Minimize: return "minimize";
        case WindowOp::Unminimize: return "unminimize";
        case WindowOp::SetFocus: return "set_focus";
        case WindowOp::Close: return "close";
        case WindowOp::ToggleMaximize: return "toggle_maximize";
        case WindowOp::StartDragging: return "start_dragging";
        case WindowOp::Hide: return "hide";
    }
    // Reached only for a value outside the listed enumerators, such as one made by a cast.
    return "unknown";
}

// Exact, case-sensitive match by linear search over the listed names.
bool Capability::allows_app(std::string_view command) const {
    return std::find(app_commands.begin(), app_commands.end(), command) != app_commands.end();
}

bool Capability::allows_shell(std::string_view command) const {
    return std::find(shell_commands.begin(), shell_commands.end(), command) != shell_commands.end();
}

// ---- ShellCore ------------------------------------------------------------------------------

std::shared_ptr<ShellCore> ShellCore::create(std::shared_ptr<Backend> backend) {
    // Plain new because the constructor is private; this also makes shared_from_this usable on
    // every core.
    return std::shared_ptr<ShellCore>(new ShellCore(std::move(backend)));
}

AppHandle ShellCore::handle() { return AppHandle(shared_from_this()); }

std::optional<Window> ShellCore::window(std::string_view label) {
    // The label is checked only here; the returned Window keeps just the label, so the window may
    // be gone by the time it is used.
    if (!backend_->has_window(label)) return std::nullopt;
    return Window(shared_from_this(), std::string(label));
}

std::uint64_t ShellCore::open_page(std::string window_label) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so 0 is never a page id and a retired id is not handed out
    // again by this core.
    std::uint64_t id = next_page_++;
    // operator[] creates the Page with an empty queue and no drain pending.
    pages_[id].window_label = std::move(window_label);
    return id;
}

void ShellCore::close_page(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    pages_.erase(page);
}

std::optional<std::string> ShellCore::page_window(std::uint64_t page) const {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) return std::nullopt;
    return it->second.window_label;
}

bool ShellCore::enqueue(std::uint64_t page, Json message) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(page);
        if (it == pages_.end()) return false;
        it->second.items.push_back(std::move(message));
        // Only the enqueue that flips drain_pending from false schedules: three messages queued
        // before the drain runs give one schedule_drain call and one take of all three.
        schedule = !std::exchange(it->second.drain_pending, true);
    }
    // Called after the lock is released, as Backend requires; a backend that calls take() at once
    // would otherwise block on mutex_.
    if (schedule) backend_->schedule_drain(shared_from_this(), page);
    return true;
}

void ShellCore::emit(std::string_view event, const Json& payload) {
    std::vector<std::uint64_t> to_schedule;
    {
        std::lock_guard lock(mutex_);
        // Only pages open now get the event; a page opened later does not see it.
        for (auto& [id, page] : pages_) {
            Json m;
            m["type"] = "event";
            m["event"] = event;
            m["payload"] = payload;
            page.items.push_back(std::move(m));
            if (!std::exchange(page.drain_pending, true)) to_schedule.push_back(id);
        }
    }
    auto self = shared_from_this();
    for (auto id : to_schedule) backend_->schedule_drain(self, id);
}

std::vector<Json> ShellCore::take(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) return {};
    // Clearing the mark under the same lock as the items means any enqueue after this take
    // schedules a fresh drain, so no message is left without one. An unknown page yields an empty
    // list.
    it->second.drain_pending = false;
    std::vector<Json> out(std::make_move_iterator(it->second.items.begin()),
                          std::make_move_iterator(it->second.items.end()));
    it->second.items.clear();
    return out;
}

void* ShellCore::state_ptr(std::type_index type) {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(type);
    // Asking for a type never managed ends the program rather than returning null.
    if (it == state_.end()) common::fatal(fmt::format("state not managed for type {}", type.name()));
    // State entries are never erased here, so the pointer stays valid for the core's life.
    return it->second.get();
}

void ShellCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(state_mutex_);
    // One value per type: the first one stays, as callers hold references into it.
    state_.try_emplace(type, std::move(value));
}

// ---- Responder ------------------------------------------------------------------------------

struct Responder::Pending {
    // Holds the core so an answer can be queued after the command's caller is gone; if the page
    // has closed, enqueue returns false and the answer is dropped.
    std::shared_ptr<ShellCore> core;
    std::uint64_t page = 0;
    std::uint64_t call_id = 0;
    std::atomic<bool> answered{false};

    void answer(Json message) {
        // The exchange makes the first answer win even across threads; any later resolve, reject
        // or destructor call queues nothing.
        if (answered.exchange(true)) return;
        core->enqueue(page, std::move(message));
    }
};

namespace {

Json resolve_message(std::uint64_t id, Json value) {
    Json m;
    m["type"] = "resolve";
    m["id"] = id;
    m["value"] = std::move(value);
    return m;
}

Json reject_message(std::uint64_t id, std::string text, std::string_view cause = {}, std::string_view detail = {}) {
    Json m;
    m["type"] = "reject";
    m["id"] = id;
    m["error"] = std::move(text);
    // cause and detail are added only when non-empty, so the page sees them absent rather than
    // empty.
    if (!cause.empty()) m["cause"] = cause;
    if (!detail.empty()) m["detail"] = detail;
    return m;
}

}  // namespace

// After the move the source holds no pending call, so its destructor queues nothing.
Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call this Responder still owns is rejected before it takes over the other one.
        if (pending_) pending_->answer(reject_message(pending_->call_id, "the command gave no answer"));
        pending_ = std::move(other.pending_);
    }
    return *this;
}

Responder::~Responder() {
    // A command that drops its Responder without answering makes the page's call reject instead of
    // waiting forever.
    if (pending_) pending_->answer(reject_message(pending_->call_id, "the command gave no answer"));
}

void Responder::resolve(Json value) {
    if (pending_) pending_->answer(resolve_message(pending_->call_id, std::move(value)));
}

void Responder::reject(std::string text, std::string_view cause, std::string_view detail) {
    if (pending_) pending_->answer(reject_message(pending_->call_id, std::move(text), cause, detail));
}

Invoke ShellCore::make_invoke(std::uint64_t page, std::uint64_t call_id, std::string command, Json args) {
    auto pending = std::make_shared<Responder::Pending>();
    pending->core = shared_from_this();
    pending->page = page;
    pending->call_id = call_id;
    // The Invoke's view is the page, so channels read from its args send to the same page.
    return Invoke(std::move(command), std::move(args), handle(), Responder(std::move(pending)), page);
}

// ---- Channel, Window, AppHandle -------------------------------------------------------------

bool Channel::send(Json message) const {
    // A Channel without a core sends nothing and reports failure.
    if (!core_) return false;
    Json m;
    m["type"] = "channel";
    m["channel"] = id_;
    m["message"] = std::move(message);
    // The page receives {"type":"channel","channel":id,"message":...}; false when the page has
    // closed.
    return core_->enqueue(view_, std::move(m));
}

// Each operation only passes the label on; what happens for a missing window is up to the backend.
void Window::minimize() const { core_->backend().window_op(label_, WindowOp::Minimize); }
void Window::unminimize() const { core_->backend().window_op(label_, WindowOp::Unminimize); }
void Window::hide() const { core_->backend().window_op(label_, WindowOp::Hide); }
void Window::set_focus() const { core_->backend().window_op(label_, WindowOp::SetFocus); }
void Window::close() const { core_->backend().window_op(label_, WindowOp::Close); }
void Window::toggle_maximize() const { core_->backend().window_op(label_, WindowOp::ToggleMaximize); }
void Window::start_dragging() const { core_->backend().window_op(label_, WindowOp::StartDragging); }

void AppHandle::emit(std::string_view event, Json payload) const { core_->emit(event, payload); }

std::optional<Window> AppHandle::get_window(std::string_view label) const { return core_->window(label); }

void* AppHandle::state_ptr(std::type_index type) const { return core_->state_ptr(type); }

void AppHandle::manage_ptr(std::type_index type, std::shared_ptr<void> value) const {
    core_->manage(type, std::move(value));
}

Dialog& AppHandle::dialog() const { return core_->backend().dialog(); }
Opener& AppHandle::opener() const { return core_->backend().opener(); }
Updater& AppHandle::updater() const { return core_->backend().updater(); }

std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
    return core_->backend().resource_dir();
}

void AppHandle::exit(int code) const {
    core_->backend().exit(code);
    std::abort();  // not reached: every backend ends the process or throws
}

// ---- Invoke ---------------------------------------------------------------------------------

namespace {

std::string json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        // Booleans and numbers carry their value in the text, e.g. 5 gives "number `5`"; other
        // kinds give only their name.
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return fmt::format("number `{}`", v.dump());
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

}  // namespace

std::string Invoke::invalid_arg_text(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<Json, std::string> Invoke::json_arg(std::string_view key) const {
    if (args_.is_object()) {
        auto it = args_.find(std::string(key));
        if (it != args_.end()) return *it;
    }
    // Args that are not an object and a missing key give the same text, e.g. "invalid args `path`
    // for command `open`: missing required key path".
    return std::unexpected(invalid_arg_text(key, fmt::format("missing required key {}", key)));
}

std::expected<std::string, std::string> Invoke::string_arg(std::string_view key) const {
    auto v = json_arg(key);
    if (!v) return std::unexpected(v.error());
    if (!v->is_string())
        return std::unexpected(invalid_arg_text(key, fmt::format("invalid type: {}, expected a string", json_kind(*v))));
    return v->get<std::string>();
}

std::expected<Channel, std::string> Invoke::channel_arg(std::string_view key) const {
    auto v = json_arg(key);
    if (!v) return std::unexpected(v.error());
    // Only an object with exactly one member, "__channel", can be a channel: {"__channel": 7, "x":
    // 1} is rejected by the size test.
    if (v->is_object() && v->size() == 1) {
        auto it = v->find(std::string("__channel"));
        // Integers only (nlohmann keeps non-negative literals as signed or unsigned alike).
        if (it != v->end() && it->is_number_integer()) {
            // Both branches accept 0 through 4294967295; a negative value, a larger one or a float
            // such as 7.0 falls through to the error.
            bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= UINT32_MAX
                                                     : it->get<std::int64_t>() >= 0 &&
                                                           it->get<std::int64_t>() <= INT64_C(0xFFFFFFFF);
            if (in_range)
                return Channel(app_.core_, view_, static_cast<std::uint32_t>(it->get<std::int64_t>()));
        }
    }
    return std::unexpected(invalid_arg_text(key, fmt::format("invalid type: {}, expected a channel", json_kind(*v))));
}

}  // namespace shell
