/*
 * Starts child processes with posix_spawn and reports how they ended. spawn_process turns
 * SpawnOptions into spawn file actions and attributes for the standard streams, descriptor
 * closing, working folder and signal state, then merges the environment with the launcher's own
 * and wraps the new pid, with any pipe read ends, in a Child. Child::wait reaps that pid once and
 * decodes the waitpid status into an ExitStatus, whose text and debug forms name signals and print
 * large codes in hexadecimal. stop_started_child kills and reaps a child that no thread will wait
 * for.
 */
#include "launcher/src/practice/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/process_limits.h"
#include "common/spawn.h"

// The launcher's current environment, read anew for each child.
extern char** environ;

namespace launcher {

common::Result<Pipe> make_pipe() {
    int fds[2];
    // pipe2 sets O_CLOEXEC as the pipe is made, so a process started from another thread at that
    // moment cannot inherit either end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::Error::last_os_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

ExitStatus ExitStatus::from_wait_status(int status) {
    // A signal death is checked first; every other status word is read as a normal exit, so 3<<8
    // gives exited(3).
    if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
    return exited(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

std::optional<std::uint32_t> ExitStatus::code() const {
    // A death by signal has no exit code, though code_ holds 0.
    if (signal_ != 0) return std::nullopt;
    return code_;
}

std::optional<int> ExitStatus::signal() const {
    if (signal_ == 0) return std::nullopt;
    return signal_;
}

namespace {

std::string signal_name(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
    // With no abbreviation given, a real-time signal is named by its offset, such as SIGRTMIN+2.
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", signal - SIGRTMIN);
    return fmt::format("signal {}", signal);
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
    // Only codes with the top bit set print in hexadecimal: 0xc0000005 gives "exit code:
    // 0xc0000005", while 0x7fffffff stays 2147483647.
    if (code & 0x8000'0000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

std::string ExitStatus::text() const {
    if (signal_ != 0) return fmt::format("signal: {} ({})", signal_, signal_name(signal_));
    return exit_code_text(code_);
}

std::string ExitStatus::debug() const {
    if (signal_ != 0) return fmt::format("ExitStatus(Signal({}, {}))", signal_, signal_name(signal_));
    return fmt::format("ExitStatus(ExitStatus({}))", code_);
}

// The moved-from Child gets pid -1 and counts as waited, so a wait on it fails with ECHILD.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), waited_(std::exchange(other.waited_, true)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

std::optional<Fd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Fd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

common::Result<ExitStatus> Child::wait() {
    // A repeated wait, or one on a moved-from Child, fails with ECHILD without calling waitpid.
    if (waited_ || pid_ <= 0) return std::unexpected(common::Error::from_errno(ECHILD));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        // Only an interrupted wait is retried; every other error is final.
        if (r < 0 && errno == EINTR) continue;
        int err = r < 0 ? errno : ECHILD;
        waited_ = true;  // ECHILD and the like do not get better by asking again
        return std::unexpected(common::Error::from_errno(err));
    }
    waited_ = true;
    return ExitStatus::from_wait_status(status);
}

namespace {

using common::FileActions;
using common::SpawnAttr;

// A pipe end that the child gets must not sit on 0-2 itself: dup2 onto the same number would
// keep its O_CLOEXEC, and the child would lose the stream. Only happens when the launcher runs
// with a standard stream closed.
common::Result<void> move_above_stdio(Fd& fd) {
    if (fd.get() > 2) return {};
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec on the copy.
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(common::Error::last_os_error());
    fd = Fd(moved);
    return {};
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited entry is dropped when its name equals any added key; an entry without '='
        // is compared whole.
        for (const auto& [key, value] : add) replaced = replaced || key == name;
        if (!replaced) env.emplace_back(entry);
    }
    // Added pairs go last in their given order: with A=1 and B=2 inherited and {B,3} added, the
    // child gets A=1 then B=3.
    for (const auto& [key, value] : add) env.push_back(key + "=" + value);
    return env;
}

}  // namespace

common::Result<Child> spawn_process(const SpawnOptions& options) {
    FileActions fa;
    SpawnAttr sa;
    int rc = 0;
    auto fail = [](int code) { return std::unexpected(common::Error::from_errno(code)); };

    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;

    // Inherit adds no action, so the child keeps the launcher's descriptor 0.
    if (options.stdin_mode == Stdio::Null) {
        if ((rc = ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0)) != 0)
            return fail(rc);
    } else if (options.stdin_mode == Stdio::Pipe) {
        return std::unexpected(common::Error("a piped standard input is not supported"));
    }
    auto add_pipe = [&](Stdio mode, int target, std::optional<Pipe>& slot) -> common::Result<void> {
        if (mode == Stdio::Null) {
            int r = ::posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_WRONLY, 0);
            if (r != 0) return std::unexpected(common::Error::from_errno(r));
        } else if (mode == Stdio::Pipe) {
            // The pipe is kept in slot so its read end outlives the lambda and can go to the
            // Child.
            slot = TRY(make_pipe());
            TRY_VOID(move_above_stdio(slot->write_end));
            // The copy dup2 makes on 1 or 2 has no close-on-exec flag, so it survives exec, while
            // the original write end is closed with everything from 3 up.
            int r = ::posix_spawn_file_actions_adddup2(&fa.actions, slot->write_end.get(), target);
            if (r != 0) return std::unexpected(common::Error::from_errno(r));
        }
        return {};
    };
    // The child runs the actions in the order added: stdin, then stdout, then stderr, then the
    // closing from 3 and the chdir.
    TRY_VOID(add_pipe(options.stdout_mode, 1, out_pipe));
    TRY_VOID(add_pipe(options.stderr_mode, 2, err_pipe));

    // Everything from 3 up goes, whatever its O_CLOEXEC flag.
    if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3)) != 0) return fail(rc);
    if (!options.working_dir.empty()) {
        if ((rc = ::posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir.c_str())) != 0)
            return fail(rc);
    }

    // SETSIGDEF with the full set resets every signal to its default; SETSIGMASK with the empty
    // set unblocks them all.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.session == Session::New) flags |= POSIX_SPAWN_SETSID;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if ((rc = ::posix_spawnattr_setsigdefault(&sa.attr, &all)) != 0) return fail(rc);
    if ((rc = ::posix_spawnattr_setsigmask(&sa.attr, &none)) != 0) return fail(rc);
    if ((rc = ::posix_spawnattr_setflags(&sa.attr, flags)) != 0) return fail(rc);

    std::string program = options.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // The arguments are copied so argv can point at writable buffers; program, args and env must
    // live until posix_spawn returns.
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(options.env_add);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, including a failed chdir or exec in the child.
    if (rc != 0) return fail(rc);
    // The child's soft limits are set back through its pid once it has started.
    common::give_back_process_limits(pid);

    Child child(pid);
    // The write ends close here; the child holds its own copies.
    if (out_pipe) child.stdout_ = std::move(out_pipe->read_end);
    if (err_pipe) child.stderr_ = std::move(err_pipe->read_end);
    return child;
}

}  // namespace launcher

namespace launcher {

void stop_started_child(pid_t pid) {
    // The negative pid signals the process group led by the child; if that fails, only the child
    // itself is killed.
    if (::kill(-pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
    // The child is reaped here, retried on EINTR, so no zombie is left behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace launcher
