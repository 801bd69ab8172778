#pragma once
// The launcher's small process layer: starting a program and waiting for it. The only place in
// the launcher that creates processes, so that the rules below hold for every child:
//
//  - posix_spawn with an argv array (argv[0] is the program path); never a shell;
//  - every descriptor this layer opens is O_CLOEXEC (pipes by pipe2), and the child closes every
//    descriptor from 3 upwards before exec, so nothing the launcher holds (its log, sockets,
//    other children's pipes) leaks into the child, even a descriptor another thread opened
//    without O_CLOEXEC;
//  - standard streams: inherited, the null device, or a new pipe whose read end the caller gets;
//  - the child starts with default dispositions for every signal and an empty signal mask;
//  - the child gets the soft limits the launcher started with, not those it raised for itself
//    (see common/process_limits.h);
//  - Session::New puts the child in a session of its own (POSIX_SPAWN_SETSID): it has no
//    controlling terminal of ours and our terminal's signals never reach it. This is what a
//    process created without a console window is on Windows;
//  - waiting is waitpid(pid) retried on EINTR.
//
// Threads: spawn_process may be called from any thread. A Child belongs to one thread at a time
// (it moves into the thread that waits for it).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/detached_thread.h"
#include "common/error.h"
#include "common/fd.h"

namespace launcher {

using common::Fd;

// A new pipe; both ends O_CLOEXEC.
struct Pipe {
    Fd read_end;
    Fd write_end;
};
[[nodiscard]] common::Result<Pipe> make_pipe();

// How a child ended.
class ExitStatus {
public:
    [[nodiscard]] static ExitStatus exited(std::uint32_t code) { return ExitStatus(code, 0); }
    [[nodiscard]] static ExitStatus killed_by(int signal) { return ExitStatus(0, signal); }
    // From a waitpid status word.
    [[nodiscard]] static ExitStatus from_wait_status(int status);

    [[nodiscard]] bool success() const { return signal_ == 0 && code_ == 0; }
    [[nodiscard]] std::optional<std::uint32_t> code() const;
    [[nodiscard]] std::optional<int> signal() const;

    // The status as a text: "exit code: N" (N in decimal; when the highest of the code's 32 bits
    // is set, in lower-case hexadecimal with "0x"), or for a death by signal the same form naming
    // the signal: "signal: 9 (SIGKILL)".
    [[nodiscard]] std::string text() const;
    // The debug form used in the practice log's closing line: "ExitStatus(ExitStatus(N))" with the
    // exit code in decimal, or "ExitStatus(Signal(9, SIGKILL))" for a death by signal.
    [[nodiscard]] std::string debug() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(std::uint32_t code, int signal) : code_(code), signal_(signal) {}
    std::uint32_t code_ = 0;
    int signal_ = 0;
};

// "exit code: N" as described for ExitStatus::text.
[[nodiscard]] std::string exit_code_text(std::uint32_t code);

enum class Stdio { Inherit, Null, Pipe };
enum class Session { Same, New };

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args;                            // argv[1..]
    std::filesystem::path working_dir;                        // empty: the launcher's own
    std::vector<std::pair<std::string, std::string>> env_add;  // added to (or replacing in) ours
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    Session session = Session::Same;
};

// A started child. Dropping a Child that was never waited for leaves the process running (and
// a zombie once it ends); every launcher path hands its Child to a thread that waits.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The read ends of piped stdout and stderr, taken out once.
    [[nodiscard]] std::optional<Fd> take_stdout();
    [[nodiscard]] std::optional<Fd> take_stderr();

    // Blocks until the child ends; waitpid retried on EINTR. A second call fails.
    [[nodiscard]] common::Result<ExitStatus> wait();

private:
    friend common::Result<Child> spawn_process(const SpawnOptions& options);
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool waited_ = false;
    std::optional<Fd> stdout_;
    std::optional<Fd> stderr_;
};

// Starts the program. The failure is the OS error of the start (a missing program, a working
// folder that cannot be entered, ...), with its "(os error N)" text.
[[nodiscard]] common::Result<Child> spawn_process(const SpawnOptions& options);

using common::start_detached_thread;

// Ends a started child and its process group (a child started in a session of its own leads it)
// at once, and waits for it: what the launcher does with a program it cannot watch.
void stop_started_child(pid_t pid);

}  // namespace launcher
