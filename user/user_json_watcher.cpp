/*
 * Runs a background thread that calls detail::attempt_login, pausing between failed attempts,
 * until an attempt reads the user file or the shared flag is cleared. The flag and the failure
 * slot are reached through shared pointers captured by the thread, so the thread never touches the
 * watcher itself. start returns while the flag is set; otherwise it joins any earlier thread
 * through stop, sets the flag and spawns a new one. stop clears the flag, joins, and logs any
 * fatal-error text the thread left.
 */
#include "user/user_json_watcher.h"

#include "common/fatal.h"
#include "dolphin/library_thread.h"
#include "dolphin/log.h"
#include "user/user_manager.h"

namespace user {
namespace {

struct JoinFailure {
    const std::string& text;
};
std::string debug_string(const JoinFailure& f) { return common::debug_quote(f.text); }

}  // namespace

bool UserJsonWatcher::Flag::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void UserJsonWatcher::Flag::set(bool value) {
    {
        std::lock_guard lock(mutex_);
        value_ = value;
    }
    changed_.notify_all();
}

bool UserJsonWatcher::Flag::pause(std::chrono::milliseconds interval) const {
    std::unique_lock lock(mutex_);
    // The predicate ends the wait at once if the flag was cleared even before the wait began; a
    // true result means the whole interval passed with the flag still set.
    changed_.wait_for(lock, interval, [&] { return !value_; });
    return value_;
}

UserJsonWatcher::~UserJsonWatcher() { stop(); }

void UserJsonWatcher::stop() {
    // Cleared before the join so a pausing thread wakes now instead of after its interval.
    keep_watching_->set(false);
    if (!thread_) return;
    std::thread thread = std::move(*thread_);
    thread_.reset();
    if (thread.joinable()) thread.join();
    if (failure_ && *failure_) {
        logging::error(logging::GLISSO_EXT_ONLINE, "user.json background thread join failure",
                       logging::field("error", JoinFailure{**failure_}));
    }
    failure_.reset();
}

void UserJsonWatcher::clear_keep_watching() { keep_watching_->set(false); }

void UserJsonWatcher::start(std::shared_ptr<detail::UserCore> core, std::string version,
                            std::chrono::milliseconds interval) {
    if (keep_watching_->get()) return;
    stop();
    keep_watching_->set(true);
    auto failure = std::make_shared<std::optional<std::string>>();
    auto spawned = dolphin_logger::spawn_library_thread(
        "GlissoUserJSONWatcherThread",
        [keep = keep_watching_, core = std::move(core), version = std::move(version), interval, failure] {
            (void)version;  // the thread keeps its own copy of the manager's version text
            try {
                while (keep->get()) {
                    if (detail::attempt_login(*core)) return;
                    if (!keep->pause(interval)) return;
                }
            } catch (const common::Panic& panic) {
                *failure = panic.report.message.value_or("fatal error without a message");
                throw;
            }
        });
    if (!spawned) common::fatal("Failed to spawn GlissoUserJSONWatcherThread");
    thread_ = std::move(*spawned);
    failure_ = std::move(failure);
}

}  // namespace user
