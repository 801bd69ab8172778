// The process layer against real programs.
#include "launcher/src/practice/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/process_limits.h"
#include "launcher/src/practice/process_test_support.h"

namespace launcher {
namespace {

std::string read_all(Fd fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

struct Ran {
    std::string out, err;
    ExitStatus status = ExitStatus::exited(0);
};

SpawnOptions command(std::filesystem::path program, std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    return options;
}

Ran run(SpawnOptions options) {
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    auto child = spawn_process(options);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    Ran ran;
    auto err = child->take_stderr();
    ran.out = read_all(std::move(*child->take_stdout()));
    ran.err = read_all(std::move(*err));
    auto status = child->wait();
    EXPECT_TRUE(status);
    ran.status = *status;
    return ran;
}

TEST(Process, ExitStatusesOfRealChildren) {
    struct Case {
        const char* script;
        ExitStatus status;
    } cases[] = {
        {"exit 0", ExitStatus::exited(0)},
        {"exit 1", ExitStatus::exited(1)},
        {"exit 255", ExitStatus::exited(255)},
        {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)},
        {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
    };
    for (const auto& c : cases) {
        auto ran = run(command("/bin/sh", {"-c", c.script}));
        EXPECT_EQ(ran.status, c.status) << c.script << ": " << ran.status.text();
    }
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    const std::vector<std::string> args = {"two words", "$HOME", "*", "quote\"d", "", "semi;colon", "ünïcode"};
    std::vector<std::string> argv = {"[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(command("/usr/bin/printf", argv));
    EXPECT_EQ(ran.out, "[two words]\n[$HOME]\n[*]\n[quote\"d]\n[]\n[semi;colon]\n[ünïcode]\n");
}

TEST(Process, WorkingFolderEnvironmentAndStandardInput) {
    setenv("GLISSO_PROCESS_KEEP", "kept", 1);
    setenv("GLISSO_PROCESS_REPLACE", "old", 1);
    auto options = command("/bin/sh", {"-c", "pwd; echo $GLISSO_PROCESS_KEEP $GLISSO_PROCESS_REPLACE $GLISSO_PROCESS_NEW; "
                                             "readlink /proc/self/fd/0; env | grep -c '^GLISSO_PROCESS_REPLACE='"});
    options.working_dir = "/usr/share";
    options.env_add = {{"GLISSO_PROCESS_REPLACE", "new"}, {"GLISSO_PROCESS_NEW", "added"}};
    options.stdin_mode = Stdio::Null;
    auto ran = run(options);
    EXPECT_EQ(ran.out, "/usr/share\nkept new added\n/dev/null\n1\n");
}

TEST(Process, NoDescriptorOfTheLauncherLeaksIntoTheChild) {
    int plain = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto options = command("/usr/bin/ls", {"/proc/self/fd"});
    options.stdin_mode = Stdio::Null;
    auto ran = run(options);
    ::close(plain);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // 0-2, and the descriptor ls opened for the listing itself.
    EXPECT_EQ(ran.out, "0\n1\n2\n3\n");
}

// The launcher takes the hard limits for itself; a program it starts gets the soft limits the
// launcher was started with, as it would from the same shell. In a process of its own, whose limits
// the test may change.
TEST(Process, AChildGetsTheLimitsTheLauncherStartedWith) {
    const struct {
        int resource;
        const char* line;  // of /proc/<pid>/limits
        rlim_t soft;
    } cases[] = {
        {RLIMIT_NOFILE, "Max open files", 64},
        {RLIMIT_AS, "Max address space", rlim_t{64} << 30},
        {RLIMIT_NPROC, "Max processes", 4000},
        {RLIMIT_FSIZE, "Max file size", rlim_t{1} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(c.resource, &limit), 0);
        if (limit.rlim_max <= c.soft) {
            ADD_FAILURE() << "a hard limit of " << limit.rlim_max << " leaves nothing to raise";
            continue;
        }
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t tester = ::fork();
        if (tester == 0) {
            auto say = [&](const std::string& text) {
                (void)!::write(report[1], text.data(), text.size());
                ::_exit(0);
            };
            limit.rlim_cur = c.soft;
            if (::setrlimit(c.resource, &limit) != 0) say("setrlimit failed");
            common::raise_process_limits();
            const auto own = common::soft_limit(c.resource);
            auto options = command("/bin/sleep", {"60"});
            options.stdin_mode = Stdio::Null;
            auto child = spawn_process(options);
            if (!child) say("no child: " + child.error().text());
            std::ifstream limits("/proc/" + std::to_string(child->pid()) + "/limits");
            std::string line, seen;
            while (std::getline(limits, line))
                if (line.starts_with(c.line)) seen = line.substr(std::string_view(c.line).size());
            ::kill(child->pid(), SIGKILL);
            (void)child->wait();
            say((own ? std::to_string(*own) : "unlimited") + "\n" + seen);
        }
        ::close(report[1]);
        const std::string said = read_all(Fd(report[0]));
        ASSERT_EQ(::waitpid(tester, nullptr, 0), tester);
        // The launcher's own soft limit is the hard one; the child's soft limit is as it was again.
        const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
        std::istringstream fields(said);
        std::string own, soft, child_hard;
        fields >> own >> soft >> child_hard;
        EXPECT_EQ(own, hard) << said;
        EXPECT_EQ(soft, std::to_string(c.soft)) << said;
        EXPECT_EQ(child_hard, hard) << said;
    }
}

TEST(Process, SignalsAndSessionOfTheChild) {
    Ran same, fresh;
    {
        testing_support::UnusualSignalState signals;
        same = run(command("/usr/bin/grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"}));
        auto own_session = command("/bin/sh", {"-c", "cut -d' ' -f6 /proc/$$/stat; echo $$"});
        own_session.session = Session::New;
        fresh = run(own_session);
    }

    // Signals 1-31 only: glibc leaves its two internal signals (32, 33) ignored in every child.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(same.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << same.out;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << same.out;
    std::istringstream lines(fresh.out);
    long sid = 0, pid = -1;
    lines >> sid >> pid;
    EXPECT_EQ(sid, pid) << fresh.out << fresh.err;
}

TEST(Process, StartFailuresAreOsErrors) {
    const auto not_executable = std::filesystem::temp_directory_path() / ("glisso-not-exec-" + std::to_string(::getpid()));
    { std::ofstream(not_executable) << "#!/bin/sh\n"; }
    std::filesystem::permissions(not_executable, std::filesystem::perms(0644));
    auto in_missing_folder = command("/bin/true");
    in_missing_folder.working_dir = "/nonexistent";
    struct Case {
        SpawnOptions options;
        std::string_view text;
    } cases[] = {
        {command("/nonexistent/program"), "No such file or directory (os error 2)"},
        {command(not_executable), "Permission denied (os error 13)"},
        {in_missing_folder, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = spawn_process(c.options);
        ASSERT_FALSE(child) << c.options.program;
        EXPECT_EQ(child.error().text(), c.text);
    }
    std::filesystem::remove(not_executable);
}

TEST(Process, WaitingTwiceFails) {
    auto child = spawn_process(command("/bin/true"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait());
    EXPECT_FALSE(child->wait());
}

}  // namespace
}  // namespace launcher
