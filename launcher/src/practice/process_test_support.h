#pragma once
// For tests of starting children: what a child inherits, and a system that refuses to start one
// or is short of what a process may hold.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace launcher::testing_support {

// Makes the kernel refuse every new process or thread that the calling thread asks for (clone
// and clone3, which fork, posix_spawn and pthread_create all use) with `code`, as it does when
// the system runs short: EAGAIN at the user's process limit, ENOMEM without memory for a new
// task. It is a seccomp filter of the calling thread alone and cannot be taken off: call it on a
// thread of its own that ends afterwards. False, with errno set, where the system does not allow
// a filter.
inline bool refuse_new_tasks_on_this_thread(int code) {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
#error "the native audit architecture of this target is not known"
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Runs `body` on a thread of its own whose real and effective user is `user` (the saved user stays
// root, so the thread still reaches files as root through its file-system user), with the soft
// limit on processes and threads at `tasks`. The kernel then holds every process and thread that
// thread starts to the limit, counted for `user` (the thread itself is the first), exactly as it
// holds any user who is not root; the test's other threads stay root, which the limit does not
// bind. A user id of its own per test process keeps other processes out of the count. False where
// the switch is refused (the test does not run as root).
inline bool on_thread_as_user_with_task_limit(uid_t user, rlim_t tasks, const std::function<void()>& body) {
    rlimit before{};
    if (::getrlimit(RLIMIT_NPROC, &before) != 0) return false;
    bool switched = false;
    std::thread([&] {
        // The system calls themselves: glibc's setresuid would switch every thread of the process.
        if (::syscall(SYS_setresuid, user, user, 0) != 0) return;
        (void)::syscall(SYS_setfsuid, 0);
        const rlimit lowered{tasks, before.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &lowered) != 0) return;
        switched = true;
        body();
        ::setrlimit(RLIMIT_NPROC, &before);
    }).join();
    return switched;
}

// Runs the current test again in a process of its own (this test program, filtered to the test),
// with `variable`=`value` added to its environment so that the test takes the child's part there:
// for a scene that changes what the process keeps (a thread of a pool made as another user, a
// filter that cannot be taken off). Its wait status, or -1 when it could not be started.
inline int run_this_test_in_a_child(const std::string& variable, const std::string& value) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env_text{variable + "=" + value};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) != child)
        if (errno != EINTR) return -1;
    return status;
}

// A user id no account has, of this test process alone.
inline uid_t user_of_this_test() { return 0x40000000u + static_cast<uid_t>(::getpid()); }

// While it exists, the calling thread has SIGHUP ignored (dispositions are process-wide) and
// SIGUSR1 blocked; a child started meanwhile must show neither.
class UnusualSignalState {
public:
    UnusualSignalState() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, &old_hup_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~UnusualSignalState() {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }
    UnusualSignalState(const UnusualSignalState&) = delete;
    UnusualSignalState& operator=(const UnusualSignalState&) = delete;

private:
    struct sigaction old_hup_ {};
    sigset_t old_mask_{};
};

// One limit of this test process lowered to `limit` (its hard one kept); put back as it was when
// it goes.
class TightLimit {
public:
    TightLimit(int resource, rlim_t limit) : resource_(resource) {
        EXPECT_EQ(::getrlimit(resource, &before_), 0);
        const rlimit tight{limit, before_.rlim_max};
        EXPECT_EQ(::setrlimit(resource, &tight), 0) << std::strerror(errno);
    }
    ~TightLimit() { EXPECT_EQ(::setrlimit(resource_, &before_), 0); }
    TightLimit(const TightLimit&) = delete;
    TightLimit& operator=(const TightLimit&) = delete;

private:
    int resource_;
    rlimit before_{};
};

// The descriptors this process has open.
inline rlim_t open_descriptors() {
    return static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

}  // namespace launcher::testing_support
