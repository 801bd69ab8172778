// The hand-over between two launchers of one data folder, with real processes: another local user
// (a child process that becomes nobody) can neither ask the player's launcher nor answer in its
// place, silent connections hold up no real request, and the lock takes only a file of its own.

#include "launcher/src/app/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// Runs `body` in a child process that has become the user nobody; its result is the exit code.
pid_t run_as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A stream socket connected to the socket file at `path` (-1 with errno when refused), whose
// reads and connect give up after `seconds`.
int connect_unix(const char* path, int seconds) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{.tv_sec = seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

class HandOver : public common::testing::TempDir {
protected:
    fs::path socket_path() const { return dir_ / instance_socket_name; }
    std::atomic<int> shown{0};
    std::function<void()> count_shows() {
        return [this] { ++shown; };
    }
};

TEST_F(HandOver, TheSameUsersRequestIsAnsweredAfterTheWindowCameForward) {
    EXPECT_FALSE(ask_to_show(dir_)) << "nobody serves yet";
    // A socket file left behind by a launcher that ended without cleaning up gives way.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    ASSERT_TRUE(serve_show_requests(dir_, count_shows()));
    const auto asked = ask_to_show(dir_);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(shown.load(), 1);  // shown before the answer was sent
    ASSERT_TRUE(ask_to_show(dir_));
    EXPECT_EQ(shown.load(), 2);
}

TEST_F(HandOver, AnotherUserCanNeitherConnectNorAsk) {
    // Whatever the umask, the socket file is its owner's alone.
    const mode_t umask_before = ::umask(0);
    const auto served = serve_show_requests(dir_, count_shows());
    ::umask(umask_before);
    ASSERT_TRUE(served) << served.error();
    struct stat st {};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::chmod(dir_.c_str(), 0755);  // another user may look into the folder
    // Made before the fork: the child of a process with threads allocates nothing.
    const std::string path = socket_path().string();

    enum { Refused = 0, Connected = 1, OtherFailure = 2 };
    const pid_t refused = run_as_nobody([&] {
        const int fd = connect_unix(path.c_str(), 30);
        if (fd >= 0) return int{Connected};
        return errno == EACCES ? int{Refused} : int{OtherFailure};
    });
    EXPECT_EQ(exit_code_of(refused), Refused);

    // Where the file's mode lets anyone in (a hand edit, a file system without modes), the
    // launcher still hangs up on another user without bringing its window forward.
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
    enum { HungUp = 0, Answered = 1, NoConnection = 2, NoAnswer = 3 };
    const pid_t hung_up = run_as_nobody([&] {
        const int fd = connect_unix(path.c_str(), 30);
        if (fd < 0) return int{NoConnection};
        char byte = 's';
        (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        // Hung up on with the request unread: the connection is reset.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return int{HungUp};
        return got == 1 ? int{Answered} : int{NoAnswer};
    });
    EXPECT_EQ(exit_code_of(hung_up), HungUp);
    EXPECT_EQ(shown.load(), 0);

    // The player's own request still comes through.
    ASSERT_TRUE(ask_to_show(dir_));
    EXPECT_EQ(shown.load(), 1);
}

TEST_F(HandOver, AnAnswerFromAnotherUsersServerIsNotBelieved) {
    // Another user who got a socket into the data folder first (here it may write there) and
    // answers every request as if it were the player's launcher.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const std::string path = socket_path().string();
    int ready[2];
    int heard[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
    const pid_t squatter = run_as_nobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
        ::chmod(path.c_str(), 0777);
        if (::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1) return 4;
        pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, 60000) != 1) return 5;
        const int peer = ::accept(fd, nullptr, nullptr);
        char request = '-';  // what the asker sent: nothing, when it hung up first
        if (::recv(peer, &request, 1, 0) == 1 && request == 's') (void)::send(peer, &request, 1, MSG_NOSIGNAL);
        return ::write(heard[1], &request, 1) == 1 ? 0 : 6;
    });
    ::close(ready[1]);
    ::close(heard[1]);
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1) << "the squatter did not start: " << exit_code_of(squatter);

    const auto asked = ask_to_show(dir_);
    ASSERT_FALSE(asked) << "the other user's answer was taken for the launcher's";
    EXPECT_NE(asked.error().find("another user (uid 65534)"), std::string::npos) << asked.error();
    char request = 0;
    ASSERT_EQ(::read(heard[0], &request, 1), 1);
    EXPECT_EQ(request, '-') << "the other user was sent the request";
    EXPECT_EQ(exit_code_of(squatter), 0);
    ::close(ready[0]);
    ::close(heard[0]);
}

TEST_F(HandOver, SilentConnectionsHoldUpNoRequestAndAreHungUpOn) {
    ASSERT_TRUE(serve_show_requests(dir_, count_shows()));
    const std::string path = socket_path().string();
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_unix(path.c_str(), 30);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        silent.push_back(fd);
    }
    // The launcher's own request waits for none of them (each would have its time limit).
    const auto asked = ask_to_show(dir_);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(shown.load(), 1);
    // Each silent one is hung up on once its time is up (2 s; the bound is far above it).
    for (int fd : silent) {
        pollfd hang_up{.fd = fd, .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&hang_up, 1, 60000), 1) << "a silent connection is held open";
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// A first launcher in a process of its own that takes the lock, says so, and only when told to
// serves its socket (`serve`) or ends without serving: a start whose settings read is slow.
struct StartingFirst {
    int locked[2]{-1, -1};
    int go[2]{-1, -1};
    int shown[2]{-1, -1};
    pid_t pid = -1;

    StartingFirst(const fs::path& dir, bool serve) {
        if (::pipe2(locked, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(shown, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid != 0) return;
        const auto role = take_instance_lock(dir);
        char byte = role && *role == InstanceRole::First ? 'L' : 'x';
        (void)!::write(locked[1], &byte, 1);
        if (::read(go[0], &byte, 1) != 1 || !serve) ::_exit(0);
        const int told = shown[1];
        if (!serve_show_requests(dir, [told] { (void)!::write(told, "s", 1); })) ::_exit(3);
        for (;;) ::pause();
    }
    ~StartingFirst() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            exit_code_of(pid);
        }
        for (int fd : {locked[0], locked[1], go[0], go[1], shown[0], shown[1]})
            if (fd >= 0) ::close(fd);
    }
    [[nodiscard]] bool holds_the_lock() const {
        char byte = 0;
        return ::read(locked[0], &byte, 1) == 1 && byte == 'L';
    }
    void go_on() const { (void)!::write(go[1], "g", 1); }
    [[nodiscard]] bool brought_forward() const {
        pollfd ready{.fd = shown[0], .events = POLLIN, .revents = 0};
        char byte = 0;
        return ::poll(&ready, 1, 60000) == 1 && ::read(shown[0], &byte, 1) == 1;
    }
};

// A second start while the first holds the lock but has not opened its socket yet: it waits for
// the socket (told as the wait begins), and once the first serves, brings it forward.
TEST_F(HandOver, ASecondStartWaitsForAFirstOneThatIsStillStarting) {
    StartingFirst first(dir_, true);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.holds_the_lock());
    std::promise<void> waiting;
    auto asked = std::async(std::launch::async,
                            [&] { return ask_to_show(dir_, first_start_wait, [&] { waiting.set_value(); }); });
    auto began = waiting.get_future();
    while (began.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const auto early = asked.get();
            FAIL() << "the second start did not wait for the socket: " << (early ? "answered" : early.error());
        }
    }
    first.go_on();
    const auto answer = asked.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(first.brought_forward());
}

// A first launcher that ends while it starts, without serving: the second stops waiting at once.
TEST_F(HandOver, ASecondStartStopsWaitingWhenTheFirstOneEnds) {
    StartingFirst first(dir_, false);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.holds_the_lock());
    std::promise<void> waiting;
    auto asked = std::async(std::launch::async,
                            [&] { return ask_to_show(dir_, first_start_wait, [&] { waiting.set_value(); }); });
    waiting.get_future().wait();
    first.go_on();
    const auto answer = asked.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the running launcher ended before it could answer");
}

// A first launcher that keeps the lock and never serves: the wait ends at its bound, saying so.
TEST_F(HandOver, TheWaitForTheFirstOnesSocketIsBounded) {
    StartingFirst first(dir_, false);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.holds_the_lock());
    const auto answer = ask_to_show(dir_, std::chrono::milliseconds(2000));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the running launcher did not open its socket within 2 seconds");
}

TEST_F(HandOver, TheLockTakesOnlyAFileOfItsOwn) {
    const fs::path lock = dir_ / instance_lock_name;
    const fs::path elsewhere = dir_ / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* cause;
    } refused[] = {
        {"a folder", [&] { fs::create_directory(lock); }, "(os error 21)"},
        {"a link to a file", [&] { common::testing::write_file_text(elsewhere, "kept"); fs::create_symlink(elsewhere, lock); },
         "(os error 40)"},
        {"a link to nothing", [&] { fs::create_symlink(elsewhere, lock); }, "(os error 40)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        fs::remove_all(lock);
        fs::remove_all(elsewhere);
        c.make();
        const auto role = take_instance_lock(dir_);
        ASSERT_FALSE(role);
        EXPECT_TRUE(role.error().text().starts_with(lock.string() + ": ")) << role.error().text();
        EXPECT_NE(role.error().text().find(c.cause), std::string::npos) << role.error().text();
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "the lock was created where the link points";
    fs::remove_all(lock);
    const auto first = take_instance_lock(dir_);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, InstanceRole::First);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

}  // namespace
}  // namespace launcher
