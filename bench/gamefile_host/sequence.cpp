// A sequence of calls on several threads, read from a file one line at a time:
//
//   file NAME            maps NAME of the folder (a game file, or a disc file a link reads);
//                        every file is mapped before the first call
//   call THREAD NAME [slow=MS]
//                        thread THREAD resolves and frees NAME; the sequence waits for it (not for
//                        calls started before). THREAD is 0 to 63; its thread starts at its first
//                        call. With slow=, the disc reader sleeps MS before it hands over a file
//   start THREAD NAME [slow=MS]
//                        the same without waiting: the calls started before the next "wait" run
//                        at once
//   wait                 waits for every started call
//   end THREAD           thread THREAD ends; a later call on THREAD starts a new thread
//   pause SECONDS        waits for every call, then every thread idles that long
//   memory               waits for every call, then reads the process's memory
//   fork THREAD NAME CHILD,CHILD...
//                        thread THREAD resolves NAME; once its disc reader is called (the call in
//                        flight), the process forks, and the child resolves each CHILD in turn
//                        and checks it; the call goes on once the child was made. The sequence
//                        waits for the call and the child (ended after two minutes: hung)
//
// Once the sequence is done it prints, in order, "call I MS FAULTS RIGHT GAP" for each call (I
// counts the calls from 0; FAULTS are fresh pages of the calling thread; RIGHT is 1 when the call
// gave what the first call of its file gave; GAP the seconds of the pause right before it, 0 for
// none), "fork K ok|wrong|hung" for each fork, "memory J ANON_MB LAZY_MB RSS_MB" for each reading
// (LAZY: lazily freed pages the OS may take), and "peak_MB=..." (VmHWM) last. Nothing is printed
// while the calls run.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gamefile_host/host.h"

namespace gamefile_host {
namespace {

// One of the sequence's threads: it runs the calls it is handed, one at a time.
class Worker {
public:
    Worker(std::mutex& mutex, std::condition_variable& changed) : mutex_(mutex), changed_(changed) {
        thread_ = std::thread([this] { run(); });
    }
    ~Worker() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return game_ == nullptr; });
            quit_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Hands the worker a call once it is free; `out` receives the measurement. Called with the lock held.
    void hand(std::unique_lock<std::mutex>& lock, const File& game, Disc& disc, Measured& out) {
        changed_.wait(lock, [&] { return game_ == nullptr; });
        game_ = &game;
        disc_ = &disc;
        out_ = &out;
        changed_.notify_all();
    }
    // Called with the lock held.
    [[nodiscard]] bool free() const { return game_ == nullptr; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return game_ != nullptr || quit_; });
            if (game_ == nullptr) return;
            lock.unlock();
            Measured measured = resolve_and_free(*game_, *disc_);
            lock.lock();
            measured.gap = out_->gap;
            *out_ = measured;
            game_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex& mutex_;
    std::condition_variable& changed_;
    const File* game_ = nullptr;
    Disc* disc_ = nullptr;
    Measured* out_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

struct Step {
    enum class Kind { Call, Start, Wait, End, Pause, Memory, Fork } kind;
    int thread = 0;
    std::size_t file = 0;  // index in the disc's files
    double seconds = 0;
    int slow_ms = 0;
    std::vector<std::size_t> child_files{};
};

struct Memory {
    double anon_mb;
    double lazy_mb;
    double rss_mb;
};

// Resolves `files` one after another in a forked child and ends it: 0 when every call was right.
[[noreturn]] void run_child(const Disc& disc, const std::vector<std::size_t>& files) {
    bool right = true;
    for (const std::size_t file : files) {
        Disc mine{disc.files};
        right = resolve_and_free(disc.files[file], mine).right && right;
    }
    ::_exit(right ? 0 : 1);
}

// How the child ended: "ok", "wrong", or "hung" (ended after two minutes).
const char* child_outcome(pid_t child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "wrong";
}

}  // namespace

void run_sequence(const char* path) {
    std::ifstream in(path);
    if (!in) fail("cannot read", path);
    // The names stay here for the whole run: the mapped files point at them.
    std::vector<std::unique_ptr<std::string>> names;
    Disc disc;
    std::vector<Step> steps;
    const auto file_index = [&](const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (*names[i] == name) return i;
        fail("a call names a file not listed before it:", name.c_str());
    };
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        Step step{};
        std::string name;
        if (word == "file" && words >> name) {
            names.push_back(std::make_unique<std::string>(name));
            disc.files.push_back(map_file(names.back()->c_str()));
            continue;
        }
        if ((word == "call" || word == "start") && words >> step.thread >> name) {
            step.kind = word == "call" ? Step::Kind::Call : Step::Kind::Start;
            step.file = file_index(name);
            std::string slow;
            if (words >> slow && slow.rfind("slow=", 0) == 0) step.slow_ms = std::stoi(slow.substr(5));
        } else if (std::string children; word == "fork" && words >> step.thread >> name >> children) {
            step.kind = Step::Kind::Fork;
            step.file = file_index(name);
            std::istringstream list(children);
            for (std::string child; std::getline(list, child, ',');) step.child_files.push_back(file_index(child));
        } else if (word == "wait") {
            step.kind = Step::Kind::Wait;
        } else if (word == "end" && words >> step.thread) {
            step.kind = Step::Kind::End;
        } else if (word == "pause" && words >> step.seconds) {
            step.kind = Step::Kind::Pause;
        } else if (word == "memory") {
            step.kind = Step::Kind::Memory;
        } else {
            fail("cannot read the line:", line.c_str());
        }
        if (step.thread < 0 || step.thread > 63) fail("threads are numbered 0 to 63:", line.c_str());
        steps.push_back(step);
    }

    std::size_t call_count = 0;
    for (const Step& step : steps)
        call_count += step.kind == Step::Kind::Call || step.kind == Step::Kind::Start || step.kind == Step::Kind::Fork ? 1 : 0;
    std::vector<Measured> calls(call_count);
    // Each call's disc: the files, the reader's delay and the fork's gate of its own.
    std::vector<Disc> discs(call_count, disc);
    std::vector<ForkGate> gates(call_count);
    std::vector<Memory> memory;
    std::vector<const char*> forks;
    double gap = 0;  // the pause right before the calls handed out now
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::unique_ptr<Worker>> workers;
    const auto wait_all = [&](std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [&] {
            for (const auto& [thread, worker] : workers)
                if (!worker->free()) return false;
            return true;
        });
    };
    std::size_t next_call = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Kind::Call:
            case Step::Kind::Start:
            case Step::Kind::Fork: {
                auto& worker = workers[step.thread];
                if (!worker) worker = std::make_unique<Worker>(mutex, changed);
                const std::size_t index = next_call++;
                calls[index].gap = gap;
                discs[index].slow_ms = step.slow_ms;
                if (step.kind == Step::Kind::Fork) discs[index].gate = &gates[index];
                std::unique_lock lock(mutex);
                worker->hand(lock, disc.files[step.file], discs[index], calls[index]);
                if (step.kind == Step::Kind::Fork) {
                    lock.unlock();
                    ForkGate& gate = gates[index];
                    {
                        std::unique_lock gate_lock(gate.mutex);
                        gate.changed.wait(gate_lock, [&] { return gate.entered; });
                    }
                    std::fflush(nullptr);
                    const pid_t child = ::fork();
                    if (child == 0) run_child(disc, step.child_files);
                    {
                        const std::lock_guard gate_lock(gate.mutex);
                        gate.released = true;
                        gate.changed.notify_all();
                    }
                    forks.push_back(child < 0 ? "wrong" : child_outcome(child));
                    lock.lock();
                }
                if (step.kind != Step::Kind::Start) {
                    changed.wait(lock, [&] { return worker->free(); });
                    gap = 0;
                }
                break;
            }
            case Step::Kind::Wait: {
                std::unique_lock lock(mutex);
                wait_all(lock);
                gap = 0;
                break;
            }
            case Step::Kind::End:
                workers.erase(step.thread);  // waits for its call, then joins it
                break;
            case Step::Kind::Pause: {
                {
                    std::unique_lock lock(mutex);
                    wait_all(lock);
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
                gap = step.seconds;
                break;
            }
            case Step::Kind::Memory: {
                {
                    std::unique_lock lock(mutex);
                    wait_all(lock);
                }
                memory.push_back(Memory{status_mb("RssAnon:"), proc_mb("smaps_rollup", "LazyFree:"), status_mb("VmRSS:")});
                break;
            }
        }
    }
    workers.clear();
    for (std::size_t i = 0; i < calls.size(); ++i)
        std::printf("call %zu %.3f %ld %d %.3f\n", i, calls[i].ms, calls[i].faults, calls[i].right ? 1 : 0, calls[i].gap);
    // Why a call was not right, on standard error, beside the library's own log lines where the
    // host was asked for them (GAMEFILE_HOST_LOG).
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (!calls[i].right)
            std::fprintf(stderr, "gamefile_host: call %zu of %s was not right: status %u\n", i, calls[i].file, calls[i].status);
    for (std::size_t i = 0; i < forks.size(); ++i) std::printf("fork %zu %s\n", i, forks[i]);
    for (std::size_t i = 0; i < memory.size(); ++i)
        std::printf("memory %zu %.1f %.1f %.1f\n", i, memory[i].anon_mb, std::max(0.0, memory[i].lazy_mb), memory[i].rss_mb);
    std::printf("peak_MB=%.1f\n", status_mb("VmHWM:"));
}

}  // namespace gamefile_host
