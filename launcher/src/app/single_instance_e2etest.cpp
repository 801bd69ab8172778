// Two real launcher programs on one data folder, under a window manager (openbox on a private X
// server): the second start brings the first one's window forward and ends with code 0 before it
// touches the folder (the first one's log is neither rotated nor written to by it). The lock
// itself, between processes, without a display.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/src/app/single_instance.h"
#include "testing/shell/read_file.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_shell::command_output;
using testing_shell::read_file;

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return pred();
}

struct Program {
    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    enum class Display { Test, None };
    Program(const fs::path& data, const fs::path& output, Display display = Display::Test) {
        const std::string program = std::string(GLISSO_BINARY_DIR) + "/launcher/tandro_hq_launcher";
        pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            if (display == Display::None) {
                ::unsetenv("DISPLAY");
                ::unsetenv("WAYLAND_DISPLAY");
            }
            std::freopen(output.c_str(), "w", stdout);
            std::freopen(output.c_str(), "a", stderr);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    bool ended() {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    ~Program() {
        if (reaped || pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

std::string window_state(const std::string& id) {
    const std::string text = command_output("xprop -id " + id + " WM_STATE").value_or("");
    const auto at = text.find("window state: ");
    return at == std::string::npos ? "" : text.substr(at + 14, text.find('\n', at) - at - 14);
}

TEST(SecondLauncher, BringsTheFirstOnesWindowForwardAndEndsWithoutTouchingItsFolder) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    const fs::path data = fs::temp_directory_path() / ("second-launcher-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    const fs::path logs = data / "tandro-hq/logs";

    Program first(data, data / "first.txt");
    ASSERT_GT(first.pid, 0);
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(first.pid));
            if (!ids || ids->empty()) return false;
            window = ids->substr(0, ids->find('\n'));
            return window_state(window) == "Normal";
        },
        60s))
        << read_file(data / "first.txt");
    const std::string log_before = read_file(logs / "launcher.log");
    ASSERT_FALSE(log_before.empty());
    const auto files_before = std::distance(fs::directory_iterator(logs), fs::directory_iterator());

    ASSERT_TRUE(command_output("xdotool windowminimize " + window));
    ASSERT_TRUE(eventually([&] { return window_state(window) == "Iconic"; }, 20s));

    Program second(data, data / "second.txt");
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(eventually([&] { return second.ended(); }, 60s)) << read_file(data / "second.txt");
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.status;
    EXPECT_TRUE(eventually([&] { return window_state(window) == "Normal"; }, 20s)) << window_state(window);
    EXPECT_FALSE(first.ended());

    // The first one's log is where it was, untouched by the second start.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), files_before);
    const std::string log_after = read_file(logs / "launcher.log");
    EXPECT_TRUE(log_after.starts_with(log_before)) << log_after;
    // The first one goes on logging its own work; the second wrote no start line of its own.
    const std::string start_line = " INFO Korvel launcher ";
    std::size_t starts = 0;
    for (auto at = log_after.find(start_line); at != std::string::npos; at = log_after.find(start_line, at + 1)) ++starts;
    EXPECT_EQ(starts, 1u) << log_after;
    fs::remove_all(data);
}

// A folder where the lock file belongs: the launcher does not start beside whatever may be running
// on the folder. It ends as on any failed start-up, before it writes to the folder: the cause goes
// to stderr, and, for a player who started it from a menu and has no terminal, into a message
// window, which stays until the player closes it.
class LockInTheWay : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = fs::temp_directory_path() / ("lock-in-the-way-" + std::to_string(::getpid()));
        fs::remove_all(data_);
        fs::create_directories(data_ / "tandro-hq/launcher.lock");
        fs::create_directories(data_ / "tandro-hq/logs");
        std::ofstream(data_ / "tandro-hq/logs/launcher.log") << "another run\n";
    }
    void TearDown() override { fs::remove_all(data_); }
    fs::path output() const { return data_ / "output.txt"; }
    // The launcher ended by the fatal error of a failed start-up, with its cause on stderr, and
    // left the folder as it was.
    void expect_stopped_by_the_lock(Program& program) {
        ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_file(output());
        EXPECT_TRUE(WIFSIGNALED(program.status) && WTERMSIG(program.status) == SIGABRT) << program.status;
        EXPECT_EQ(read_file(data_ / "tandro-hq/logs/launcher.log"), "another run\n");
        EXPECT_FALSE(fs::exists(data_ / "tandro-hq/logs/launcher.1.log"));
    }
    fs::path data_;
};

TEST_F(LockInTheWay, StopsTheLauncherWithItsCauseOnStderrAndInAMessageWindow) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    Program program(data_, output());
    ASSERT_GT(program.pid, 0);
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
            if (!ids || ids->empty()) return program.ended();
            window = ids->substr(0, ids->find('\n'));
            return true;
        },
        60s))
        << read_file(output());
    ASSERT_FALSE(window.empty()) << "the launcher ended without a window: " << read_file(output());
    // An error window of the launcher's own, with the product's name as its title; the launcher's
    // main window never appears.
    EXPECT_EQ(command_output("xdotool getwindowname " + window).value_or(""), "Korvel\n");
    EXPECT_NE(command_output("xprop -id " + window + " _NET_WM_WINDOW_TYPE").value_or("").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    EXPECT_EQ(command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid)).value_or(""),
              window + "\n");
    // Stderr holds the cause already, while the window waits for the player.
    const std::string cause = "error while setting up the application: the single-instance lock cannot be taken";
    EXPECT_TRUE(eventually([&] { return read_file(output()).find(cause) != std::string::npos; }, 20s)) << read_file(output());
    EXPECT_NE(read_file(output()).find("launcher.lock: Is a directory"), std::string::npos) << read_file(output());
    std::this_thread::sleep_for(500ms);  // it waits, whatever the time it is given
    EXPECT_FALSE(program.ended());

    // The player closes it with the keyboard: the launcher ends.
    ASSERT_TRUE(command_output("xdotool windowactivate --sync " + window + " key Return"));
    expect_stopped_by_the_lock(program);
}

// Without a display there is no window to show: the launcher still ends at once, its cause on
// stderr, and waits for nothing.
TEST_F(LockInTheWay, WithoutADisplayEndsWithTheCauseOnStderr) {
    Program program(data_, output(), Program::Display::None);
    ASSERT_GT(program.pid, 0);
    expect_stopped_by_the_lock(program);
    EXPECT_NE(read_file(output()).find("error while running the launcher: cannot open the display"), std::string::npos)
        << read_file(output());
}

// The lock between processes: a child holding it makes this process second; once the child has
// ended, this process is first.
TEST(InstanceLock, IsHeldUntilItsProcessEnds) {
    const fs::path dir = fs::temp_directory_path() / ("instance-lock-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto role = take_instance_lock(dir);
        const char mark = role && *role == InstanceRole::First ? '1' : '0';
        (void)::write(ready[1], &mark, 1);
        ::pause();
        ::_exit(0);
    }
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    EXPECT_EQ(mark, '1');
    const auto while_held = take_instance_lock(dir);
    ASSERT_TRUE(while_held) << while_held.error();
    EXPECT_EQ(*while_held, InstanceRole::Second);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto after = take_instance_lock(dir);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, InstanceRole::First);
    ::close(ready[0]);
    ::close(ready[1]);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher
