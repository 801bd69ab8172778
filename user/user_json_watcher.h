#pragma once
// The user-file watcher: the thread "GlissoUserJSONWatcherThread" calls the login sequence every
// 500 ms until one attempt reads a `user.json`, then ends with its flag left set, so that later
// starts do nothing until a logout clears it.
//
// Threads: the record lives behind the user manager's watcher lock; `start` and `stop` run under
// it. The thread reads only its atomic flag and the user manager's own locks, never the watcher
// lock, so waiting for it under that lock cannot deadlock. Releasing the record stops and joins
// the thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace user {

namespace detail {
struct UserCore;
}

class UserJsonWatcher {
public:
    UserJsonWatcher() = default;
    UserJsonWatcher(const UserJsonWatcher&) = delete;
    UserJsonWatcher& operator=(const UserJsonWatcher&) = delete;
    ~UserJsonWatcher();

    // Starts a thread unless the flag is set (one is watching, or one has logged in). An earlier
    // thread is waited for first.
    void start(std::shared_ptr<detail::UserCore> core, std::string version, std::chrono::milliseconds interval);
    // Clears the flag and waits for the thread, if there is one.
    void stop();
    // Clears the flag without waiting (logout): the thread ends after its attempt or pause.
    void clear_keep_watching();
    [[nodiscard]] bool keep_watching() const { return keep_watching_->get(); }

    // The flag the thread reads between attempts; its pause ends early when the flag is cleared,
    // so a release does not wait out a whole pause.
    class Flag {
    public:
        [[nodiscard]] bool get() const;
        void set(bool value);
        // Waits up to `interval` or until the flag is cleared; returns the flag.
        [[nodiscard]] bool pause(std::chrono::milliseconds interval) const;

    private:
        mutable std::mutex mutex_;
        mutable std::condition_variable changed_;
        bool value_ = false;
    };

private:
    // Shared so the thread never touches this record.
    std::shared_ptr<Flag> keep_watching_ = std::make_shared<Flag>();
    std::optional<std::thread> thread_;
    // The text of a fatal error that ended the thread, written by the thread before it ends.
    std::shared_ptr<std::optional<std::string>> failure_;
};

}  // namespace user
