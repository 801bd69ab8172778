/*
 * Runs test code and programs in child processes and collects their output within a time limit.
 * run_in_child forks and calls a scenario function in the child, which sends log and osd records
 * plus a final result as JSON lines over one pipe and its stderr over another. run_program spawns
 * an executable, feeds it stdin, and captures stdout and stderr. RunningProcess keeps a spawned
 * server running, hands out its stdout line by line, and ends it on destruction. drain and
 * wait_child are shared: drain reads pipes to end-of-file or the deadline, then the caller kills
 * the child if needed and reaps it.
 */
#include "testing/fakehost/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fakehost {
namespace {

using Clock = std::chrono::steady_clock;

// With O_CLOEXEC, these ends do not leak into other programs started meanwhile; dup2 in spawn
// installs copies that have the flag cleared.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Retries partial writes and EINTR; any other error drops the rest of the data without reporting
// it.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads every descriptor to its end (or until the deadline); returns false on time-out.
bool drain(std::vector<std::pair<int, std::string*>> sources, Clock::time_point deadline) {
    // Each pass recomputes the time left and polls only the sources still open. The loop ends when
    // every source has reached end-of-file or an error. A remainder under one millisecond counts
    // as a time-out.
    while (!sources.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        std::vector<pollfd> fds;
        for (const auto& [fd, out] : sources) fds.push_back(pollfd{fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        // When poll is interrupted, revents stay zero, so no reads happen and the loop retries.
        if (ready < 0 && errno != EINTR) return false;
        // Walks backwards so that erasing entry i leaves the indices still to be visited matching
        // between fds and sources.
        for (std::size_t i = fds.size(); i-- > 0;) {
            // POLLHUP and POLLERR are included so a closed writer is read, returns 0, and gets
            // closed and erased.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sources[i].second->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    return true;
}

// Retries on EINTR. On any other waitpid error, or a status that is neither an exit nor a signal,
// the caller's values stay as they were.
void wait_child(pid_t pid, int& exit_code, int& signal) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
}

}  // namespace

ChildRun run_in_child(const std::function<nlohmann::json()>& scenario, std::chrono::milliseconds limit) {
    int err_pipe[2];
    int result_pipe[2];
    make_pipe(err_pipe);
    make_pipe(result_pipe);
    // Flushes stdio before fork, so buffered output is not written twice, once from each copy of
    // the buffer.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(err_pipe[0]);
        ::close(result_pipe[0]);
        stream_records_to(result_pipe[1]);
        nlohmann::json result;
        // A thrown exception ends the child with status 3 after writing its message to stderr, so
        // the parent sees exit_code 3 and no result.
        try {
            result = scenario();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "scenario failed: %s\n", e.what());
            std::fflush(stderr);
            ::_exit(3);
        }
        stream_records_to(-1);
        // Invalid UTF-8 in the result's strings is replaced instead of making dump throw.
        write_all(result_pipe[1],
                  nlohmann::json{{"result", result}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        ::close(result_pipe[1]);
        // A normal exit, so that the leak checker of sanitizer builds looks at the scenario.
        std::exit(0);
    }
    ::close(err_pipe[1]);
    ::close(result_pipe[1]);
    ChildRun run;
    std::string result_text;
    // Both pipes are drained together, so neither can fill up and stall the child while the other
    // is being read.
    const bool finished =
        drain({{err_pipe[0], &run.stderr_text}, {result_pipe[0], &result_text}}, Clock::now() + limit);
    // After a time-out the child is killed; wait_child then records SIGKILL as the signal.
    if (!finished) {
        ::kill(pid, SIGKILL);
        run.stderr_text += "\n[fake host: the child did not finish in time]\n";
    }
    wait_child(pid, run.exit_code, run.signal);
    // Lines that do not parse as JSON objects are skipped, such as a line cut short by a kill.
    // Example: the text {"log":...}\n{"result":5}\n gives one log record and result 5; a later
    // result line would replace an earlier one.
    std::size_t at = 0;
    while (at < result_text.size()) {
        auto lf = result_text.find('\n', at);
        if (lf == std::string::npos) lf = result_text.size();
        const auto item = nlohmann::json::parse(result_text.substr(at, lf - at), nullptr, false);
        at = lf + 1;
        if (!item.is_object()) continue;
        if (item.contains("log")) run.logs.push_back(log_record_from(item["log"]));
        if (item.contains("osd")) run.osds.push_back(osd_record_from(item["osd"]));
        if (item.contains("result")) run.result = item["result"];
    }
    return run;
}

// Polls every 20 ms until the limit. On time-out it kills and reaps the child and returns nullopt.
// Otherwise it returns true only for a normal exit with status 0; a waitpid error ends the loop
// and returns false.
std::optional<bool> child_exited_well(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The child starts with an empty signal mask and default handling for every signal, so signals the
// test process blocks or ignores do not carry over, and the SIGTERM or SIGKILL sent later acts
// normally.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash is looked up on PATH; posix_spawn returns its error code instead of
    // setting errno, hence strerror(rc).
    const int rc = argv[0].find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ)
                       : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    make_pipe(in_pipe);
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    // The parent closes its copies of the child's ends next, so drain sees end-of-file once the
    // child exits.
    const pid_t pid = spawn(argv, in_pipe[0], out_pipe[1], err_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Inputs of these tests are small: they fit the pipe, so writing first cannot block for long.
    write_all(in_pipe[1], input);
    ::close(in_pipe[1]);
    ProgramRun run;
    // On time-out the program is killed; the output gathered so far is kept, with a note appended
    // to stderr.
    if (!drain({{out_pipe[0], &run.stdout_text}, {err_pipe[0], &run.stderr_text}}, Clock::now() + limit)) {
        ::kill(pid, SIGKILL);
        run.stderr_text += "\n[fake host: the program did not finish in time]\n";
    }
    wait_child(pid, run.exit_code, run.signal);
    return run;
}

RunningProcess RunningProcess::start(const std::vector<std::string>& argv) {
    int out_pipe[2];
    make_pipe(out_pipe);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The server gets stdin from /dev/null, shares the test's stderr, and has its stdout piped for
    // read_line.
    const pid_t pid = spawn(argv, null_in, out_pipe[1], STDERR_FILENO);
    ::close(null_in);
    ::close(out_pipe[1]);
    return RunningProcess(pid, out_pipe[0]);
}

// The moved-from object keeps -1 in both fields, so its destructor neither closes a descriptor nor
// signals anything.
RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)), buffered_(std::move(other.buffered_)) {}

// Sends SIGTERM, then checks up to 100 times at 20 ms intervals (about two seconds) before sending
// SIGKILL and reaping with a blocking wait.
RunningProcess::~RunningProcess() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// Lines already buffered are returned first, so one read that brings several lines serves later
// calls without waiting. Returns nullopt on the deadline, a closed descriptor, end-of-file or a
// read error; a final partial line without a newline is never returned.
std::optional<std::string> RunningProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (const auto lf = buffered_.find('\n'); lf != std::string::npos) {
            std::string line = buffered_.substr(0, lf);
            buffered_.erase(0, lf + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd fd{out_fd_, POLLIN, 0};
        // A poll time-out or interruption loops back, and the deadline check above then ends the
        // wait.
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

// mkdtemp replaces the XXXXXX in place and creates the directory, so the path is unique and
// already exists.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glisso-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

// Errors are ignored, so the destructor never throws even if the directory is already gone.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fakehost
