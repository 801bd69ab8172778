#pragma once
// A watch over a test's waits, for the window tests: a wait of theirs sits in the toolkit's event
// loop, where a library call that never returns would hold the test until the test runner's
// timeout with nothing said after the test's first line.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_shell {

// Watches a window test's waits from a thread of its own. Each wait says what it waits for and
// its bound. While the test waits, a line every minute says for what, so a test the runner stops
// at its timeout leaves a trail; a wait still open `grace` past its bound (the event loop held
// inside a library call that never returns, say) ends the process with its name, instead of a
// hang with nothing said after the test's first line.
class WaitWatch {
public:
    explicit WaitWatch(std::chrono::seconds grace = std::chrono::seconds(120)) : grace_(grace) {
        thread_ = std::thread([this] { run(); });
    }
    ~WaitWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    // Runs `wait` (which returns once its event came or `bound` passed) watched as `what`; waits
    // opened inside it are watched as well.
    template <class F>
    auto watched(std::string what, std::chrono::milliseconds bound, F&& wait) {
        struct Open {
            WaitWatch& watch;
            ~Open() {
                std::lock_guard lock(watch.mutex_);
                watch.open_.pop_back();
            }
        };
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            open_.push_back({std::move(what), now, now + bound + grace_});
        }
        const Open open{*this};
        return wait();
    }

private:
    struct Wait {
        std::string what;
        std::chrono::steady_clock::time_point since, overdue;
    };

    void run() {
        using namespace std::chrono;
        const auto started = steady_clock::now();
        auto next_line = started + minutes(1);
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, seconds(1), [&] { return stop_; })) {
            const auto now = steady_clock::now();
            for (const Wait& wait : open_) {
                if (now < wait.overdue) continue;
                std::fprintf(stderr,
                             "\nStuck: still waiting for %s after %lld s, %lld s past its bound; the test ends here\n",
                             wait.what.c_str(), static_cast<long long>(duration_cast<seconds>(now - wait.since).count()),
                             static_cast<long long>(grace_.count()));
                std::fflush(nullptr);
                std::_Exit(EXIT_FAILURE);
            }
            if (now >= next_line && !open_.empty()) {
                std::string where = open_.back().what;
                if (open_.size() > 1) where += ", within the wait for " + open_.front().what;
                std::fprintf(stderr, "(%lld s into the test: waiting for %s)\n",
                             static_cast<long long>(duration_cast<seconds>(now - started).count()), where.c_str());
                next_line = now + minutes(1);
            }
        }
    }

    const std::chrono::seconds grace_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<Wait> open_;
    std::thread thread_;
};

}  // namespace testing_shell
