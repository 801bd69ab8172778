// Two real launcher programs on one data folder, under a window manager (openbox on a private X
// server): the second start brings the first one's window forward and ends with code 0 before it
// touches the folder (the first one's log is neither rotated nor written to by it). The lock
// itself, between processes, without a display.

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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
    // `environment` changes the program's environment after XDG_DATA_HOME is set to `data`.
    Program(const fs::path& data, const fs::path& output, Display display = Display::Test,
            const std::function<void()>& environment = {}) {
        const std::string program = std::string(GLISSO_BINARY_DIR) + "/launcher/tandro_hq_launcher";
        pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            if (environment) environment();
            // A crash would leave its core file here; a start-up that stops must leave none.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &unlimited);
            (void)::chdir(output.parent_path().c_str());
            if (display == Display::None) {
                ::unsetenv("DISPLAY");
                ::unsetenv("WAYLAND_DISPLAY");
            }
            std::freopen(output.c_str(), "w", stdout);
            std::freopen(output.c_str(), "a", stderr);
            // After a change of user the kernel refuses the exec (EAGAIN) while that user is over its
            // task limit; other rows running as the same user end soon, so the exec waits for them.
            for (int tries = 0; tries < 2400; ++tries) {
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                if (errno != EAGAIN) break;
                ::usleep(50'000);
            }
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

// The launcher's message window of a start-up that stops: found among the program's windows (its
// main window never appears), a dialog titled with the product's name, holding the stop until the
// player closes it. Empty when the program ended without one.
std::string stop_window(Program& program, const fs::path& output) {
    std::string window;
    EXPECT_TRUE(eventually(
        [&] {
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
            if (!ids || ids->empty()) return program.ended();
            window = ids->substr(0, ids->find('\n'));
            return true;
        },
        60s))
        << read_file(output);
    if (window.empty()) return window;
    EXPECT_EQ(command_output("xdotool getwindowname " + window).value_or(""), "Korvel\n");
    EXPECT_NE(command_output("xprop -id " + window + " _NET_WM_WINDOW_TYPE").value_or("").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    EXPECT_EQ(command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid)).value_or(""),
              window + "\n");
    return window;
}

// The player closes the window with the keyboard; the launcher then ends as a failed main function
// does: status 101, no signal, no core file.
void close_and_expect_the_stop(Program& program, const std::string& window, const fs::path& output) {
    ASSERT_TRUE(command_output("xdotool windowactivate --sync " + window + " key Return"));
    ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_file(output);
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 101) << program.status << read_file(output);
    for (const auto& entry : fs::directory_iterator(output.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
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
    // The launcher ended by the stop of a failed start-up, and left the folder as it was.
    void expect_the_folder_untouched() {
        EXPECT_EQ(read_file(data_ / "tandro-hq/logs/launcher.log"), "another run\n");
        EXPECT_FALSE(fs::exists(data_ / "tandro-hq/logs/launcher.1.log"));
    }
    fs::path data_;
};

TEST_F(LockInTheWay, StopsTheLauncherWithItsCauseOnStderrAndInAMessageWindow) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    Program program(data_, output());
    ASSERT_GT(program.pid, 0);
    const std::string window = stop_window(program, output());
    ASSERT_FALSE(window.empty()) << "the launcher ended without a window: " << read_file(output());
    // Stderr holds the cause already, while the window waits for the player.
    const std::string cause = "error while setting up the application: the single-instance lock cannot be taken";
    EXPECT_TRUE(eventually([&] { return read_file(output()).find(cause) != std::string::npos; }, 20s)) << read_file(output());
    EXPECT_NE(read_file(output()).find("launcher.lock: Is a directory"), std::string::npos) << read_file(output());
    std::this_thread::sleep_for(500ms);  // it waits, whatever the time it is given
    EXPECT_FALSE(program.ended());
    close_and_expect_the_stop(program, window, output());
    expect_the_folder_untouched();
}

// Without a display there is no window to show: the launcher still ends at once, its cause on
// stderr, and waits for nothing.
TEST_F(LockInTheWay, WithoutADisplayEndsWithTheCauseOnStderr) {
    Program program(data_, output(), Program::Display::None);
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_file(output());
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 101) << program.status;
    EXPECT_NE(read_file(output()).find("error while running the launcher: cannot open the display"), std::string::npos)
        << read_file(output());
    expect_the_folder_untouched();
}

// The stops a player meets for real, each in the real program under a window manager: the window
// comes up, the cause on stderr is the stop's own (the lock is not blamed for the folder's faults),
// Return closes it and the launcher ends with 101 and no core file.
TEST(StartStop, EachStopShowsItsCauseAndEndsWith101) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    const fs::path root = fs::temp_directory_path() / ("start-stop-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    const fs::path output = root / "run/output.txt";
    const struct {
        const char* name;
        std::function<fs::path()> make;  // the data folder's parent the program is given
        std::function<void()> environment;
        std::string cause;
        std::string system;
    } cases[] = {
        {"a read-only data folder",
         [&] {
             fs::create_directories(root / "ro/tandro-hq");
             EXPECT_EQ(::mount("tmpfs", (root / "ro").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
             fs::create_directories(root / "ro/tandro-hq");
             EXPECT_EQ(::mount(nullptr, (root / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
             return root / "ro";
         },
         {}, "the launcher cannot keep its files in its data folder " + (root / "ro/tandro-hq").string() +
                 ": its disk is read-only",
         "Read-only file system (os error 30)"},
        {"XDG_DATA_HOME names a file",
         [&] {
             std::ofstream(root / "a-file") << "not a folder";
             return root / "a-file";
         },
         {}, "the launcher's data folder " + (root / "a-file/tandro-hq").string() +
                 " cannot be made: a file stands where a folder belongs",
         "Not a directory (os error 20)"},
        {"no HOME", [&] { return fs::path("relative"); }, [] { ::unsetenv("HOME"); },
         "the local data folder cannot be determined", "neither XDG_DATA_HOME nor HOME is set"},
        // The player chose Japanese: the whole window speaks it (its picture in page-artifacts).
        {"a read-only data folder, in Japanese",
         [&] {
             fs::create_directories(root / "ro-ja");
             EXPECT_EQ(::mount("tmpfs", (root / "ro-ja").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
             fs::create_directories(root / "ro-ja/tandro-hq");
             std::ofstream(root / "ro-ja/tandro-hq/launcher.json") << R"({"language": "ja"})";
             EXPECT_EQ(::mount(nullptr, (root / "ro-ja").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
             return root / "ro-ja";
         },
         {}, "ランチャーのデータフォルダー " + (root / "ro-ja/tandro-hq").string() +
                 " にファイルを置けません: ディスクが読み取り専用です",
         "Read-only file system (os error 30)"},
        // A stop after the log is open: the log holds the stop's own words, as a stop, not a panic.
        {"launcher.json a folder",
         [&] {
             fs::create_directories(root / "settings-folder/tandro-hq/launcher.json");
             return root / "settings-folder";
         },
         {}, "the launcher's settings file " + (root / "settings-folder/tandro-hq/launcher.json").string() +
                 " cannot be read: Is a directory (os error 21)",
         "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = c.make();
        Program program(data, output, Program::Display::Test, c.environment);
        ASSERT_GT(program.pid, 0);
        const std::string window = stop_window(program, output);
        ASSERT_FALSE(window.empty()) << "the launcher ended without a window: " << read_file(output);
        EXPECT_TRUE(eventually([&] { return read_file(output).find(c.system) != std::string::npos; }, 20s))
            << read_file(output);
        const std::string said = read_file(output);
        EXPECT_NE(said.find("error while setting up the application: " + c.cause), std::string::npos) << said;
        EXPECT_EQ(said.find("single-instance lock"), std::string::npos) << said;
        // A designed stop, reported as such: no panic, no place in the source.
        EXPECT_EQ(said.find("panicked"), std::string::npos) << said;
        const fs::path artifacts = fs::path(GLISSO_BINARY_DIR) / "page-artifacts";
        fs::create_directories(artifacts);
        std::string picture = c.name;
        std::replace_if(picture.begin(), picture.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '-');
        (void)command_output("import -window " + window + " " + (artifacts / ("stop-" + picture + ".png")).string());
        close_and_expect_the_stop(program, window, output);
        const fs::path log = data / "tandro-hq/logs/launcher.log";
        if (fs::exists(log)) {
            const std::string logged = read_file(log);
            EXPECT_NE(logged.find(" ERROR error while setting up the application: " + c.cause), std::string::npos) << logged;
            EXPECT_EQ(logged.find("panicked"), std::string::npos) << logged;
        }
    }
    EXPECT_TRUE(fs::exists(root / "settings-folder/tandro-hq/logs/launcher.log")) << "no row stopped with its log open";
    ::umount2((root / "ro").c_str(), MNT_DETACH);
    ::umount2((root / "ro-ja").c_str(), MNT_DETACH);
    fs::remove_all(root);
}

// A user id no account has, of this test process alone, for rows that need a user who is not root:
// the kernel does not hold root to the process limit.
uid_t user_of_this_test() { return 0x40000000u + static_cast<uid_t>(::getpid()); }

// Makes the calling process (a child about to start the program) `user`, in a home of its own.
void become_user(uid_t user, const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(126);
}

// A process of `user` whose `threads` threads wait until it is killed: the user's processes and
// threads in use, as the kernel counts them against the process limit. The threads are Python's:
// a forked child of this multi-threaded test may not start threads of its own under
// ThreadSanitizer, which ends such a child.
struct BusyUser {
    pid_t pid = -1;
    BusyUser(uid_t user, std::size_t threads) {
        const std::string script = "import threading, time\n"
                                   "threading.stack_size(64 * 1024)\n"
                                   "for _ in range(" + std::to_string(threads) + "):\n"
                                   "    threading.Thread(target=time.sleep, args=(1e9,), daemon=True).start()\n"
                                   "time.sleep(1e9)\n";
        pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(126);
            ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Once every thread runs.
    [[nodiscard]] bool running(std::size_t threads) const {
        return eventually(
            [&] {
                return read_file("/proc/" + std::to_string(pid) + "/status").find("\nThreads:\t" + std::to_string(threads + 1) + "\n") !=
                       std::string::npos;
            },
            30s);
    }
    ~BusyUser() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A sanitizer reserves terabytes of address space before the program's own code runs, and counts
// its shadow as data. GCC names its sanitizers by macros, Clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerTakesTheAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerTakesTheAddressSpace = true;
#else
constexpr bool kSanitizerTakesTheAddressSpace = false;
#endif
#else
constexpr bool kSanitizerTakesTheAddressSpace = false;
#endif

// The program's main window with its page painted (the page's background at a point of its 960 by
// 780 pixels), once it shows; empty when it ended or showed nothing else first.
std::string painted_page(Program& program, const fs::path& output, const fs::path& shot) {
    std::string window;
    EXPECT_TRUE(eventually(
        [&] {
            if (program.ended()) return true;
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
            if (!ids || ids->empty()) return false;
            window = ids->substr(0, ids->find('\n'));
            const auto geometry = testing_shell::window_geometry(std::stoull(window));
            return geometry && geometry->width == 960 && geometry->height == 780;
        },
        60s))
        << read_file(output);
    if (program.ended()) return "";
    EXPECT_TRUE(eventually(
        [&] {
            if (!command_output("import -window " + window + " " + shot.string())) return false;
            auto pixel = command_output("convert " + shot.string() + " -format '%[hex:p{480,700}]' info:");
            return pixel && pixel->starts_with("0D0F14");
        },
        60s))
        << read_file(output);
    return window;
}

std::string ending_of(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// A start-up under each resource's limit at low values, the soft limit alone and the hard one with
// it: the launcher takes the hard limit and shows its page, or, where even that is too little, it
// stops with its window, the limit named, and ends with 101. It never ends by a signal, and leaves
// no core file. Every resource the system has has a row (and the system has no other), so that a
// resource added later cannot go unlooked at.
struct ResourceRow {
    int resource;
    const char* name;
    std::vector<rlim_t> values;
    const char* raise;  // the limit the stop names ("raise the <raise> limit"); none where it starts
    bool as_user = false;  // the kernel holds only a user who is not root to it
    // Below this, the stop has no window (the kernel would end the process while it showed).
    rlim_t windowless_below = 0;
    // Below this, stderr (a file here, held to the limit too) cannot take the stop's words.
    rlim_t words_from = 0;
};

const std::vector<ResourceRow>& resource_rows() {
    static const std::vector<ResourceRow> rows = {
        // Below about 2 s, a sanitizer's build is ended by the kernel before its first line runs,
        // while the dynamic loader relocates the web engine's libraries.
        {RLIMIT_CPU, "ProcessorTime", {3, 10}, "CPU-time", false, 5},
        {RLIMIT_FSIZE, "FileSize", {0, 64 << 10}, "file-size", false, 0, 1024},
        {RLIMIT_DATA, "Data", {rlim_t{1} << 30, rlim_t{4} << 30}, "data-segment"},
        {RLIMIT_STACK, "Stack", {32 << 10, 64 << 10, 256 << 10}, "stack"},
        {RLIMIT_CORE, "CoreSize", {0}, nullptr},
        {RLIMIT_RSS, "ResidentSize", {0}, nullptr},
        {RLIMIT_NPROC, "Processes", {20, 60}, "process", true},
        {RLIMIT_NOFILE, "OpenFiles", {16, 64}, "open-file"},
        {RLIMIT_MEMLOCK, "LockedMemory", {0}, nullptr},
        {RLIMIT_AS, "AddressSpace", {rlim_t{1} << 30, rlim_t{4} << 30}, "address-space"},
        {RLIMIT_LOCKS, "FileLocks", {0}, nullptr},
        {RLIMIT_SIGPENDING, "PendingSignals", {0}, nullptr},
        {RLIMIT_MSGQUEUE, "MessageQueues", {0}, nullptr},
        {RLIMIT_NICE, "Nice", {0}, nullptr},
        {RLIMIT_RTPRIO, "RealTimePriority", {0}, nullptr},
        {RLIMIT_RTTIME, "RealTimeRunTime", {0, 1000}, "real-time"},
    };
    return rows;
}

const ResourceRow* row_of(int resource) {
    for (const auto& row : resource_rows())
        if (row.resource == resource) return &row;
    return nullptr;
}

TEST(EveryLimit, TheRowsNameEveryResourceTheSystemHasAndNoOther) {
    rlimit probe{};
    for (int resource = 0; resource < RLIMIT_NLIMITS; ++resource) {
        EXPECT_EQ(::prlimit(0, static_cast<__rlimit_resource>(resource), nullptr, &probe), 0) << resource;
        EXPECT_NE(row_of(resource), nullptr) << "no row for resource " << resource;
    }
    // The system has none past them.
    errno = 0;
    EXPECT_NE(::prlimit(0, static_cast<__rlimit_resource>(RLIMIT_NLIMITS), nullptr, &probe), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(resource_rows().size(), static_cast<std::size_t>(RLIMIT_NLIMITS));
}

class EveryLimit : public ::testing::TestWithParam<int> {};

TEST_P(EveryLimit, StartsOrStopsWithItsWindowNeverByASignal) {
    const ResourceRow* row = row_of(GetParam());
    ASSERT_NE(row, nullptr) << "no row for resource " << GetParam();
    if (kSanitizerTakesTheAddressSpace && (row->resource == RLIMIT_AS || row->resource == RLIMIT_DATA))
        GTEST_SKIP() << "the sanitizer reserves terabytes of address space, and counts its shadow as data";
    ASSERT_TRUE(testing_shell::use_window_manager());
    rlimit own{};
    ASSERT_EQ(::getrlimit(row->resource, &own), 0);
    for (const rlim_t value : row->values) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(std::string(hard ? "hard and soft " : "soft ") + std::to_string(value));
            const fs::path root = fs::temp_directory_path() / ("every-limit-" + std::to_string(::getpid()));
            fs::remove_all(root);
            const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_root(
                &root, [](const fs::path* folder) { fs::remove_all(*folder); });
            fs::create_directories(root / "run");
            fs::create_directories(root / "data");
            const fs::path output = root / "run/output.txt";
            const uid_t user = user_of_this_test();
            if (row->as_user)
                for (const fs::path& folder : {root, root / "run", root / "data"})
                    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
            const rlimit limit{value, hard ? value : own.rlim_max};
            Program program(root / "data", output, Program::Display::Test, [&] {
                if (::setrlimit(row->resource, &limit) != 0) ::_exit(124);
                if (row->as_user) become_user(user, root);
            });
            ASSERT_GT(program.pid, 0);
            const std::string said = row->raise ? std::string("; raise the ") + row->raise + " limit, then start again" : "";
            if (hard && value < row->windowless_below) {
                ASSERT_TRUE(eventually([&] { return program.ended(); }, 60s)) << read_file(output);
                EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 101)
                    << ending_of(program.status) << ": " << read_file(output);
                if (value >= row->words_from) EXPECT_NE(read_file(output).find(said), std::string::npos) << read_file(output);
                continue;
            }
            if (hard && row->raise) {
                const std::string window = stop_window(program, output);
                ASSERT_FALSE(window.empty()) << "no window: " << ending_of(program.status) << ": " << read_file(output);
                const fs::path artifacts = fs::path(GLISSO_BINARY_DIR) / "page-artifacts";
                fs::create_directories(artifacts);
                (void)command_output("import -window " + window + " " +
                                     (artifacts / ("stop-every-limit-" + std::string(row->name) + "-" +
                                                   std::to_string(value) + ".png")).string());
                if (value >= row->words_from)
                    EXPECT_TRUE(eventually([&] { return read_file(output).find(said) != std::string::npos; }, 20s))
                        << read_file(output);
                EXPECT_EQ(read_file(output).find("panicked"), std::string::npos) << read_file(output);
                close_and_expect_the_stop(program, window, output);
                continue;
            }
            const std::string window = painted_page(program, output, root / "window.png");
            EXPECT_FALSE(window.empty()) << ending_of(program.status) << ": " << read_file(output);
            EXPECT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
            for (const auto& entry : fs::directory_iterator(output.parent_path()))
                EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StartStop, EveryLimit, ::testing::Range(0, static_cast<int>(RLIMIT_NLIMITS)),
                         [](const ::testing::TestParamInfo<int>& info) {
                             const ResourceRow* row = row_of(info.param);
                             return row ? std::string(row->name) : "Resource" + std::to_string(info.param);
                         });

// How many processes and threads run under `user`, as the kernel counts them against its process
// limit.
std::size_t tasks_of(uid_t user) {
    std::size_t tasks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = read_file(entry.path() / "status");
        unsigned real = 0;
        std::size_t threads = 0;
        const auto uid = status.find("\nUid:");
        const auto count = status.find("\nThreads:");
        if (uid == std::string::npos || count == std::string::npos) continue;
        if (std::sscanf(status.c_str() + uid, "\nUid:\t%u", &real) != 1 || real != user) continue;
        if (std::sscanf(status.c_str() + count, "\nThreads:\t%zu", &threads) == 1) tasks += threads;
    }
    return tasks;
}

// Sets the soft process limit of `pid`, a process of `user`, to `soft` as that user does (prlimit
// on a running program): the test, without the right to change its hard limit, may not change
// another user's limits itself. Whether it could.
bool set_soft_process_limit_as(uid_t user, pid_t pid, rlim_t soft) {
    const pid_t setter = ::fork();
    if (setter == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(2);
        rlimit limit{};
        if (::prlimit(pid, RLIMIT_NPROC, nullptr, &limit) != 0) ::_exit(3);
        limit.rlim_cur = std::min(soft, limit.rlim_max);
        ::_exit(::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 4);
    }
    int status = -1;
    return setter > 0 && ::waitpid(setter, &status, 0) == setter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The home screen is up when its Play button (the accent colour) covers this spot of the window.
bool home_shown(const std::string& window) {
    const auto g = testing_shell::window_geometry(std::stoull(window));
    if (!g) return false;
    const auto text = command_output("import -window root -crop 1x1+" + std::to_string(g->x + 400) + "+" +
                                     std::to_string(g->y + 140) + " -depth 8 txt:- 2>/dev/null");
    int r = 0, gr = 0, b = 0;
    const auto open = text ? text->find('(', text->find('\n')) : std::string::npos;
    return open != std::string::npos && std::sscanf(text->c_str() + open, "(%d,%d,%d", &r, &gr, &b) == 3 && r > 200 &&
           gr < 120 && b < 150;
}

// Play during a session, as a user who is not root, with the process limit of the running launcher
// set to leave only a few tasks to spare (as prlimit does to a running program): the page shows the
// notice, nothing is started, and the launcher runs on. With one task to spare, a practice run used
// to leave the web engine none, and it ended the launcher by SIGABRT.
TEST(SessionHeadroom, PlayWithTooFewTasksToSpareGivesTheNoticeAndStartsNothing) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    const fs::path root = fs::temp_directory_path() / ("session-headroom-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_root(
        &root, [](const fs::path* folder) { fs::remove_all(*folder); });
    const fs::path app_dir = root / "data/tandro-hq";
    const fs::path iso = root / "melee.iso";
    fs::create_directories(root / "run");
    fs::create_directories(app_dir);
    std::ofstream(iso) << "GALE01";
    std::ofstream(app_dir / "launcher.json") << R"({"isoPath": ")" << iso.string() << R"(", "language": "en"})";
    // The emulator and Pelko as stand-ins: home shows Play.
    const std::string standins = std::string(GLISSO_SOURCE_DIR) + "/testing/standins/";
    ASSERT_TRUE(command_output("install -D -m 0755 " + standins + "dolphin_standin.py " +
                               (app_dir / "dolphin/Glisso_Dolphin.exe").string()));
    ASSERT_TRUE(command_output("install -D -m 0755 " + standins + "pelko_standin.py " +
                               (app_dir / "pelko/python/python.exe").string()));
    ASSERT_TRUE(command_output("install -D -m 0644 /dev/null " + (app_dir / "pelko/app/training/practice_online.py").string()));
    const uid_t user = user_of_this_test();
    ASSERT_TRUE(command_output("chown -R " + std::to_string(user) + ":" + std::to_string(user) + " " + root.string()));
    const fs::path output = root / "run/output.txt";
    const fs::path log = app_dir / "logs/launcher.log";
    Program program(root / "data", output, Program::Display::Test, [&] { become_user(user, root); });
    ASSERT_GT(program.pid, 0);
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            if (program.ended()) return true;
            const auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
            window = ids && !ids->empty() ? ids->substr(0, ids->find('\n')) : "";
            return !window.empty() && home_shown(window);
        },
        120s))
        << read_file(output) << read_file(log);
    ASSERT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
    // Fewer than the 64 the launcher keeps, more than the web engine's own threads come and go by
    // (a dozen or so): with fewer still, the engine may end the launcher by itself whatever it is
    // asked to do, as its own next thread is refused.
    for (const rlim_t spare : {rlim_t{24}, rlim_t{48}}) {
        SCOPED_TRACE(std::to_string(spare) + " to spare");
        const std::size_t refusals_before = [&] {
            const std::string text = read_file(log);
            std::size_t n = 0;
            for (auto at = text.find("ERROR launch: "); at != std::string::npos; at = text.find("ERROR launch: ", at + 1)) ++n;
            return n;
        }();
        const rlim_t in_use = tasks_of(user);
        ASSERT_TRUE(set_soft_process_limit_as(user, program.pid, in_use + spare));
        (void)command_output("xdotool mousemove --window " + window + " 400 140 click 1");
        const std::string said = "ERROR launch: the launcher's user may run only " + std::to_string(in_use + spare);
        EXPECT_TRUE(eventually([&] { return read_file(log).find(said) != std::string::npos || program.ended(); }, 60s))
            << read_file(log);
        const std::string text = read_file(log);
        std::size_t refusals = 0;
        for (auto at = text.find("ERROR launch: "); at != std::string::npos; at = text.find("ERROR launch: ", at + 1)) ++refusals;
        EXPECT_EQ(refusals, refusals_before + 1) << text;  // Play's alone, so far
        EXPECT_FALSE(fs::exists(app_dir / "logs/pelko.log")) << "Pelko was started";
        // The page's notice under Play (its background colour where the settings were).
        const fs::path shot = root / "notice.png";
        EXPECT_TRUE(eventually(
            [&] {
                if (program.ended()) return true;
                if (!command_output("import -window " + window + " " + shot.string())) return false;
                auto pixel = command_output("convert " + shot.string() + " -format '%[hex:p{65,240}]' info:");
                return pixel && pixel->starts_with("26151E");
            },
            60s));
        ASSERT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
        const fs::path artifacts = fs::path(GLISSO_BINARY_DIR) / "page-artifacts";
        fs::create_directories(artifacts);
        (void)command_output("import -window " + window + " " +
                             (artifacts / ("session-headroom-play-" + std::to_string(spare) + "-to-spare.png")).string());
        EXPECT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
        // The controller window's button, below the notice: refused the same way, no emulator.
        const auto times_said = [&] {
            const std::string now = read_file(log);
            std::size_t n = 0;
            for (auto at = now.find(said); at != std::string::npos; at = now.find(said, at + 1)) ++n;
            return n;
        };
        const std::size_t said_before = times_said();
        (void)command_output("xdotool mousemove --window " + window + " 158 490 click 1");
        EXPECT_TRUE(eventually([&] { return times_said() == said_before + 1 || program.ended(); }, 60s))
            << read_file(log);
        EXPECT_EQ(read_file(log).find("launch: Dolphin started"), std::string::npos) << read_file(log);
        EXPECT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
        ASSERT_TRUE(set_soft_process_limit_as(user, program.pid, RLIM_INFINITY));
    }
    // With room, Play starts Pelko.
    (void)command_output("xdotool mousemove --window " + window + " 400 140 click 1");
    EXPECT_TRUE(eventually([&] { return read_file(log).find("practice: Pelko started") != std::string::npos; }, 60s))
        << read_file(log);
    EXPECT_FALSE(program.ended()) << ending_of(program.status) << ": " << read_file(output);
    for (const auto& entry : fs::directory_iterator(root / "run"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
}

// The start-up under each per-process limit that the web engine, GLib or the script engine abort
// under: the launcher takes the hard limit for itself, and where even that is too little for its
// window it stops with its window before GTK starts, never by the engine's abort (a signal and a
// core file of the whole engine).
struct LimitRow {
    const char* name;
    int resource;
    rlimit limit;
    const char* limits_line;  // of /proc/<pid>/limits
    enum class Outcome { Stops, Starts, StartsAndOpensTheFileDialog } outcome;
    std::string said;               // the stop's words (after "...: the computer ran short of resources: ")
    bool as_user = false;           // as a user who is not root
    std::size_t busy_threads = 0;   // that user's threads already running elsewhere
    bool japanese = false;          // launcher.json chooses Japanese
};

std::ostream& operator<<(std::ostream& out, const LimitRow& row) { return out << row.name; }

class ShortLimit : public ::testing::TestWithParam<LimitRow> {};

constexpr rlim_t GiB = rlim_t{1} << 30;

// Whether `output` holds `cause`, where a count of tasks in use in it ("N of them running") may be
// any count the launcher can truly have seen: every thread of the busy process and the launcher's
// own main thread at least. How many more threads the launcher has at that point is the build's
// business (a sanitizer's, a library's), not a promise.
bool said_with_tasks_in_use(const std::string& output, const std::string& cause, std::size_t busy_threads) {
    const std::string marker = " of them running";
    const auto count_end = cause.find(marker);
    if (busy_threads == 0 || count_end == std::string::npos) return output.find(cause) != std::string::npos;
    const auto count_begin = cause.find_last_not_of("0123456789", count_end - 1) + 1;
    const std::string before = cause.substr(0, count_begin);
    const std::string after = cause.substr(count_end);
    for (auto at = output.find(before); at != std::string::npos; at = output.find(before, at + 1)) {
        const auto digits = at + before.size();
        const auto digits_end = output.find_first_not_of("0123456789", digits);
        if (digits_end == digits || digits_end == std::string::npos) continue;
        if (output.compare(digits_end, after.size(), after) != 0) continue;
        const auto running = std::stoull(output.substr(digits, digits_end - digits));
        if (running >= busy_threads + 2) return true;
    }
    return false;
}

TEST_P(ShortLimit, StopsWithTheWindowOrTheLauncherTakesTheHardLimit) {
    const LimitRow& c = GetParam();
    if (kSanitizerTakesTheAddressSpace && c.resource == RLIMIT_AS)
        GTEST_SKIP() << "the sanitizer reserves terabytes of address space before the program's own code runs";
    ASSERT_TRUE(testing_shell::use_window_manager());
    rlimit own{};
    ASSERT_EQ(::getrlimit(c.resource, &own), 0);
    const rlimit limit{c.limit.rlim_cur, c.limit.rlim_max == RLIM_INFINITY ? own.rlim_max : c.limit.rlim_max};
    const fs::path root = fs::temp_directory_path() / ("short-limit-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Gone however the row ends (a crash would leave a core file of the whole engine here).
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_root(
        &root, [](const fs::path* folder) { fs::remove_all(*folder); });
    fs::create_directories(root / "run");
    const fs::path output = root / "run/output.txt";
    const fs::path data = root / "data";
    fs::create_directories(data);
    if (c.japanese) {
        fs::create_directories(data / "tandro-hq");
        std::ofstream(data / "tandro-hq/launcher.json") << R"({"language": "ja"})";
    }
    const uid_t user = user_of_this_test();
    if (c.as_user) {
        // The user's own folders: the data folder, and where its output (and any core) goes.
        for (const fs::path& folder : {root, root / "run", data}) ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    }
    std::optional<BusyUser> busy;
    if (c.busy_threads > 0) {
        busy.emplace(user, c.busy_threads);
        ASSERT_TRUE(busy->running(c.busy_threads));
    }
    Program program(data, output, Program::Display::Test, [&] {
        if (::setrlimit(c.resource, &limit) != 0) ::_exit(124);
        if (c.as_user) become_user(user, root);
    });
    ASSERT_GT(program.pid, 0);
    if (c.outcome == LimitRow::Outcome::Stops) {
        const std::string window = stop_window(program, output);
        ASSERT_FALSE(window.empty()) << "the launcher ended without a window, wait status " << program.status << ": "
                                     << read_file(output);
        const std::string cause = "error while setting up the application: " +
                                  std::string(c.japanese ? "コンピューターのリソースが足りません: "
                                                         : "the computer ran short of resources: ") +
                                  c.said;
        const fs::path artifacts = fs::path(GLISSO_BINARY_DIR) / "page-artifacts";
        fs::create_directories(artifacts);
        (void)command_output("import -window " + window + " " + (artifacts / ("stop-" + std::string(c.name) + ".png")).string());
        EXPECT_TRUE(eventually([&] { return said_with_tasks_in_use(read_file(output), cause, c.busy_threads); }, 20s))
            << read_file(output);
        close_and_expect_the_stop(program, window, output);
        // It stopped before it touched anything.
        EXPECT_FALSE(fs::exists(data / "tandro-hq/logs"));
        EXPECT_EQ(fs::exists(data / "tandro-hq"), c.japanese);
        return;
    }
    // The main window with its page, painted: the web view runs.
    const std::string window = painted_page(program, output, root / "window.png");
    ASSERT_FALSE(window.empty()) << ending_of(program.status) << ": " << read_file(output);
    // "<name>   <soft>   <hard>   <unit>": the soft limit is the hard one now.
    std::string soft, hard;
    std::ifstream limits("/proc/" + std::to_string(program.pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.starts_with(c.limits_line)) std::istringstream(line.substr(std::strlen(c.limits_line))) >> soft >> hard;
    EXPECT_EQ(soft, hard);
    // A write past the file-size limit fails (EFBIG) instead of ending the launcher by SIGXFSZ.
    unsigned long long ignored = 0;
    const std::string status = read_file("/proc/" + std::to_string(program.pid) + "/status");
    ASSERT_EQ(std::sscanf(status.c_str() + status.find("SigIgn:"), "SigIgn:\t%llx", &ignored), 1) << status;
    EXPECT_TRUE(ignored & (1ull << (SIGXFSZ - 1))) << status;
    if (c.outcome == LimitRow::Outcome::StartsAndOpensTheFileDialog) {
        // The first page's "Choose ISO" button (the setup page, drawn at a fixed place in the
        // window's 960 by 780 pixels): the disc-image chooser opens, and the launcher runs on.
        std::string dialog;
        EXPECT_TRUE(eventually(
            [&] {
                (void)command_output("xdotool mousemove --window " + window + " 285 308 click 1");
                const auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
                if (!ids) return false;
                std::istringstream lines(*ids);
                for (std::string id; std::getline(lines, id);)
                    if (id != window) dialog = id;
                return !dialog.empty();
            },
            60s))
            << read_file(output);
        if (!dialog.empty())
            EXPECT_EQ(command_output("xdotool getwindowname " + dialog).value_or(""), "Choose your Melee disc image\n");
        EXPECT_FALSE(program.ended()) << program.status << read_file(output);
    }
    EXPECT_FALSE(program.ended()) << program.status << read_file(output);
    for (const auto& entry : fs::directory_iterator(output.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
}

using Outcome = LimitRow::Outcome;
INSTANTIATE_TEST_SUITE_P(
    StartStop, ShortLimit,
    ::testing::Values(
        LimitRow{"OpenFiles16", RLIMIT_NOFILE, {16, 16}, "Max open files", Outcome::Stops,
                 "the launcher may keep only 16 files open at a time and needs at least "},
        LimitRow{"OpenFiles26", RLIMIT_NOFILE, {26, 26}, "Max open files", Outcome::Stops,
                 "the launcher may keep only 26 files open at a time and needs at least "},
        // Between the margin and what a session was seen to use.
        LimitRow{"OpenFiles100", RLIMIT_NOFILE, {100, 100}, "Max open files", Outcome::Stops,
                 "the launcher may keep only 100 files open at a time and needs at least "},
        LimitRow{"OpenFiles100InJapanese", RLIMIT_NOFILE, {100, 100}, "Max open files", Outcome::Stops,
                 "同時に開けるファイルは 100 個までですが、", false, 0, true},
        LimitRow{"OpenFiles140", RLIMIT_NOFILE, {140, 140}, "Max open files", Outcome::StartsAndOpensTheFileDialog, ""},
        LimitRow{"OpenFiles16AtFirst", RLIMIT_NOFILE, {16, RLIM_INFINITY}, "Max open files", Outcome::Starts, ""},
        LimitRow{"AddressSpace1GiB", RLIMIT_AS, {GiB, GiB}, "Max address space", Outcome::Stops,
                 "the launcher may use only 1024 MiB of address space and needs at least "},
        LimitRow{"AddressSpace4GiB", RLIMIT_AS, {4 * GiB, 4 * GiB}, "Max address space", Outcome::Stops,
                 "the launcher may use only 4096 MiB of address space and needs at least "},
        LimitRow{"AddressSpace1GiBAtFirst", RLIMIT_AS, {GiB, RLIM_INFINITY}, "Max address space", Outcome::Starts, ""},
        LimitRow{"FileSize64KiB", RLIMIT_FSIZE, {64 << 10, 64 << 10}, "Max file size", Outcome::Stops,
                 "the launcher may write files of only 64 KiB and needs at least "},
        LimitRow{"FileSize64KiBAtFirst", RLIMIT_FSIZE, {64 << 10, RLIM_INFINITY}, "Max file size", Outcome::Starts, ""},
        LimitRow{"Processes20", RLIMIT_NPROC, {20, 20}, "Max processes", Outcome::Stops,
                 "the launcher's user may run only 20 processes and threads, ",
                 true},
        LimitRow{"Processes20AtFirst", RLIMIT_NPROC, {20, RLIM_INFINITY}, "Max processes", Outcome::Starts, "", true},
        LimitRow{"ThreadsInUse", RLIMIT_NPROC, {1200, 1200}, "Max processes", Outcome::Stops,
                 // The busy process and its threads, the launcher itself and whatever threads its build
                 // runs by then: the count stands for any count from 1002 on.
                 "the launcher's user may run only 1200 processes and threads, 1002 of them running, and the "
                 "launcher needs at least 256 more",
                 true, 1000}),
    [](const ::testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// A first launcher that does not answer (stopped): the second one cannot bring it forward, and says
// so in the window as well as on stderr, then ends as any stopped start-up does.
TEST(SecondLauncher, FacingAFirstOneThatDoesNotAnswerShowsTheWindow) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    const fs::path data = fs::temp_directory_path() / ("stopped-first-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    Program first(data, data / "first.txt");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(eventually(
        [&] {
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(first.pid));
            return ids && !ids->empty();
        },
        60s))
        << read_file(data / "first.txt");
    ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);

    Program second(data, data / "second.txt");
    ASSERT_GT(second.pid, 0);
    const std::string window = stop_window(second, data / "second.txt");
    ASSERT_FALSE(window.empty()) << "the second launcher ended without a window: " << read_file(data / "second.txt");
    const std::string said = read_file(data / "second.txt");
    EXPECT_NE(said.find("another launcher is running on the data folder " + (data / "tandro-hq").string()),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the running launcher did not answer within 5 seconds"), std::string::npos) << said;
    close_and_expect_the_stop(second, window, data / "second.txt");

    ::kill(first.pid, SIGCONT);
    EXPECT_FALSE(first.ended());
    // The first one still writes in the folder: it ends before the folder goes.
    ::kill(first.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return first.ended(); }, 60s));
    fs::remove_all(data);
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
    ASSERT_TRUE(while_held) << while_held.error().text();
    EXPECT_EQ(*while_held, InstanceRole::Second);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto after = take_instance_lock(dir);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, InstanceRole::First);
    ::close(ready[0]);
    ::close(ready[1]);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher
