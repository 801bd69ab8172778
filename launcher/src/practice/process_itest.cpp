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

// In a forked process of its own, whose limits it may change: sets `found` for `resource`, keeps
// `kept` tasks from children, raises the limits as the launcher's start does, starts a child, and
// gives back "<own soft> <child's soft> <child's hard>" (or what went wrong).
std::string limits_seen(int resource, rlimit found, rlim_t kept = 0) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t tester = ::fork();
    if (tester == 0) {
        auto say = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::setrlimit(resource, &found) != 0) say("setrlimit failed");
        common::raise_process_limits();
        if (kept > 0) common::keep_tasks_from_children(kept);
        rlimit own{};
        (void)::getrlimit(resource, &own);
        auto options = command("/bin/sleep", {"60"});
        options.stdin_mode = Stdio::Null;
        auto child = spawn_process(options);
        if (!child) say("no child: " + child.error().text());
        rlimit seen{};
        const bool read = ::prlimit(child->pid(), static_cast<__rlimit_resource>(resource), nullptr, &seen) == 0;
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        if (!read) say("prlimit failed");
        say(std::to_string(own.rlim_cur) + " " + std::to_string(seen.rlim_cur) + " " + std::to_string(seen.rlim_max));
    }
    ::close(report[1]);
    std::string said = read_all(Fd(report[0]));
    ::waitpid(tester, nullptr, 0);
    return said;
}

// The launcher takes the hard limit of every resource the system has for itself (but the core
// file's size, and the stack beyond 8 MiB); a program it starts gets the soft limits the launcher
// was started with, as it would from the same shell. Each below the hard limit in force here (a
// test without the right to raise hard limits), or far above what the test and its child use
// where that is unlimited (a sanitizer's shadow counts as address space and data).
TEST(Process, AChildGetsTheLimitsTheLauncherStartedWith) {
    std::size_t looked_at = 0;
    for (int resource = 0; resource < common::resource_count; ++resource) {
        SCOPED_TRACE("resource " + std::to_string(resource));
        rlimit now{};
        ASSERT_EQ(::getrlimit(resource, &now), 0);
        const rlim_t hard = now.rlim_max == RLIM_INFINITY ? rlim_t{1} << 47 : now.rlim_max;
        // The stack's soft limit below the 8 MiB the launcher raises it to.
        const rlim_t soft = resource == RLIMIT_STACK ? rlim_t{4} << 20 : hard / 2;
        if (soft == 0 || soft >= hard) continue;  // nothing can be set below the hard limit here
        ++looked_at;
        const rlim_t own = common::raised_limit(resource, soft, hard);
        EXPECT_EQ(own, common::raised_at_start(resource) ? std::min(hard, resource == RLIMIT_STACK
                                                                             ? common::stack_raised_to
                                                                             : hard)
                                                         : soft);
        const std::string seen = limits_seen(resource, {soft, hard});
        // The kernel writes the stack limit the program's exec found back over a change made while
        // it was still being set up: the child's stack limit is not looked at.
        if (resource == RLIMIT_STACK) {
            EXPECT_TRUE(seen.starts_with(std::to_string(own) + " ")) << seen;
            continue;
        }
        EXPECT_EQ(seen, std::to_string(own) + " " + std::to_string(soft) + " " + std::to_string(hard));
    }
    EXPECT_GE(looked_at, 12u);
    EXPECT_FALSE(common::raised_at_start(RLIMIT_CORE));
}

// A program the launcher starts may run fewer processes and threads than the launcher by the tasks
// it keeps, so that what the program starts later cannot take them: the user's are counted
// together.
TEST(Process, AChildIsHeldBelowTheLauncherByTheTasksItKeeps) {
    const struct {
        const char* name;
        rlimit found;
        std::string seen;
    } cases[] = {
        {"the soft limit raised", {1000, 2000}, "2000 1000 2000"},
        {"the soft limit close to the hard one", {1990, 2000}, "2000 1936 2000"},
        {"nothing to raise", {2000, 2000}, "2000 1936 2000"},
        {"no room for the child", {50, 50}, "50 0 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limits_seen(RLIMIT_NPROC, c.found, 64), c.seen);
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
