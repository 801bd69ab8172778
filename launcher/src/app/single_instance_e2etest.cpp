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
        close_and_expect_the_stop(program, window, output);
    }
    ::umount2((root / "ro").c_str(), MNT_DETACH);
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

// A sanitizer reserves terabytes of address space before the program's own code runs. GCC names
// its sanitizers by macros, Clang by __has_feature.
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
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid));
            if (!ids || ids->empty()) return false;
            window = ids->substr(0, ids->find('\n'));
            const auto geometry = testing_shell::window_geometry(std::stoull(window));
            return geometry && geometry->width == 960 && geometry->height == 780;
        },
        60s))
        << read_file(output);
    const std::string shot = (root / "window.png").string();
    EXPECT_TRUE(eventually(
        [&] {
            if (!command_output("import -window " + window + " " + shot)) return false;
            auto pixel = command_output("convert " + shot + " -format '%[hex:p{480,700}]' info:");
            return pixel && pixel->starts_with("0D0F14");
        },
        60s))
        << read_file(output);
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
