#pragma once
// Child processes for tests.
//
// run_in_child: runs a scenario in a forked copy of the test process, so that process-wide state
// of the library (its logging set-up, the on-screen-message function) starts fresh for every
// scenario, and so that a scenario may end the process (fatal errors). The scenario returns JSON
// that travels back to the parent together with everything the fake host's callbacks recorded
// (also when the child aborts); the child's stderr is captured. The parent must not have loaded
// the library or started threads itself.
//
// run_program / RunningProcess: real programs (nm, python3, openssl, node) started with
// posix_spawn and an argv array, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/event_bound.h"
#include "testing/fakehost/fake_host.h"

namespace fakehost {

struct ChildRun {
    int exit_code = -1;  // when the child exited
    int signal = 0;      // when a signal ended it
    std::string stderr_text;
    nlohmann::json result;  // what the scenario returned (null when it did not finish)
    std::vector<LogRecord> logs;  // what the fake host's callbacks recorded in the child
    std::vector<OsdRecord> osds;
};

// Ends the child after `limit` (SIGKILL) and reports what it had. The default only ends a hang,
// far above what a scenario takes on a starved machine.
ChildRun run_in_child(const std::function<nlohmann::json()>& scenario,
                      std::chrono::milliseconds limit = std::chrono::seconds(600));

// Waits up to `limit` for the child `pid` (made with fork by the caller) to end: whether it
// exited with 0. Past the limit it is ended (SIGKILL) and counted as hung: nothing.
std::optional<bool> child_exited_well(pid_t pid, std::chrono::milliseconds limit);

struct ProgramRun {
    int exit_code = -1;
    int signal = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs argv[0] (looked up in PATH unless it holds a slash) to its end, feeding `input` to stdin.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(600));

// A program that keeps running (a loopback server): its stdout is read line by line; it is ended
// with SIGTERM (then SIGKILL) when the object goes.
class RunningProcess {
public:
    static RunningProcess start(const std::vector<std::string>& argv);
    RunningProcess(RunningProcess&& other) noexcept;
    RunningProcess& operator=(RunningProcess&&) = delete;
    ~RunningProcess();

    // The next line of stdout without its LF; nothing at end of output or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = testing_waits::kEventBound);
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    RunningProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffered_;
};

// /usr/bin/python3: Debian's, whatever PATH puts first.
inline constexpr const char* kPython = "/usr/bin/python3";

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fakehost
