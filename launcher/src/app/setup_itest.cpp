// Start-up: what setup leaves on disk and in AppState, and how run ends when its context cannot
// be built or the window system cannot be opened.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/shell/read_file.h"

#include "common/fatal.h"
#include "launcher/shell/headless.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/app/startup.h"
#include "launcher/src/install/fuse_disk.h"
#include "launcher/src/install/tmpfs_disk.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using testing_shell::read_file;

// Reads the whole launcher.log under the given local data folder and splits it on newlines; a
// final newline gives no empty last entry, since getline stops at the end of the stream.
std::vector<std::string> log_lines(const fs::path& local) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(local / "tandro-hq/logs/launcher.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "2026-12-14 10:20:24Z INFO <message>" -> "<message>", or "" when the line has another form.
std::string info_message(const std::string& line) {
    // Each '0' in the shape stands for any digit, and every other character must match exactly, so
    // the timestamp's layout and the INFO level are checked but not its values.
    static constexpr std::string_view shape = "0000-00-00 00:00:00Z INFO ";
    // A line shorter than the prefix cannot carry it, and returning here keeps every line[i] in
    // the loop in range.
    if (line.size() < shape.size()) return "";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return "";
    }
    // Whatever follows the prefix is the message, so a well-formed INFO line ending in "online
    // false, Practice bundle None" gives exactly that text.
    return line.substr(shape.size());
}

// Runs `body` in a child process; returns its wait status and what it wrote to stderr.
std::pair<int, std::string> in_child(const std::function<void()>& body) {
    // The read end stays with the parent and the write end becomes the child's stderr, so
    // everything the body prints there reaches the parent.
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    // In the child, _exit is used rather than returning, so the child never goes on into the rest
    // of the test program or runs its exit handlers.
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        // The body may end the process with an exit code of its own; a body that returns ends with
        // 0.
        body();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string err;
    char buffer[4096];
    // The parent closed its own write end first, so this loop sees end-of-file once the child is
    // gone; reading before waitpid also keeps a child that writes more than the pipe holds from
    // blocking.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The status is the raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
    return {status, err};
}

// Each test gets a root of its own under the temporary folder, named by process id and test name,
// with "local" standing for the data folder and "exe" for the executable's folder.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is process-wide, so it is reset before and after each test; otherwise one test's
        // open log would receive another test's lines.
        reset_log_for_testing();
        root_ = fs::temp_directory_path() / ("setup-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an earlier run with the same process id and test name are cleared before
        // the folders are made.
        fs::remove_all(root_);
        fs::create_directories(root_ / "local");
        fs::create_directories(root_ / "exe");
    }
    void TearDown() override {
        // The mounted disks are released before the root they sit under is removed.
        disks_.clear();
        reset_log_for_testing();
        fs::remove_all(root_);
    }
    fs::path local() const { return root_ / "local"; }
    // Owns every disk a row mounts, so a row that fails or skips still releases its disk in
    // TearDown.
    std::vector<std::unique_ptr<installer::testing::TmpfsDisk>> disks_;
    fs::path exe() const { return root_ / "exe"; }
    fs::path root_;
};

TEST_F(SetupTest, FirstStartCreatesTheLogWithTheTwoStartLines) {
    // Empty local and exe folders, with the default English stop language.
    auto prepared = prepare_app_state(local(), exe());
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_TRUE(prepared->log_open);
    EXPECT_TRUE(prepared->panic_hook);
    const auto lines = log_lines(local());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(info_message(lines[0]), "Korvel launcher 0.2.2 on linux");
    EXPECT_EQ(info_message(lines[1]), "online false, Practice bundle None");
    // Nothing else is written: no settings file until the first change.
    std::vector<std::string> written;
    // Lists everything made under the local folder; it is sorted because directory iteration has
    // no set order.
    for (const auto& entry : fs::recursive_directory_iterator(local()))
        written.push_back(fs::relative(entry.path(), local()).string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"tandro-hq", "tandro-hq/logs", "tandro-hq/logs/launcher.log"}));

    const AppState& state = *prepared->state;
    EXPECT_EQ(state.app_dir, local() / "tandro-hq");
    EXPECT_FALSE(state.practice_bundle);
    // The client carries the constants from setup.cpp, including no total timeout, so a long
    // download is never cut off.
    EXPECT_EQ(state.web_client.options().user_agent, "tandro-hq-launcher/0.1.0");
    EXPECT_EQ(state.web_client.options().connect_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(state.web_client.options().total_timeout);
    EXPECT_EQ(state.web_client.options().stall_timeout, std::chrono::seconds(30));
    // A fresh state has no login, install or game run going.
    EXPECT_FALSE(state.login_running || state.login_cancel || state.install_running || state.dolphin_running);
    // With no launcher.json present, the settings are the defaults.
    EXPECT_EQ(settings_snapshot(*prepared->state), Settings{});
}

// A file where the logs folder belongs makes install_log fail; prepare_app_state then leaves out
// the panic hook but still goes on and reads the settings.
TEST_F(SetupTest, AFileNamedLogsGivesNoLogAndNoPanicHookButTheSettingsAreRead) {
    fs::create_directories(local() / "tandro-hq");
    std::ofstream(local() / "tandro-hq/logs") << "not a folder";
    std::ofstream(local() / "tandro-hq/launcher.json") << R"({"language": "ja", "isoPath": "/games/melee.iso"})";
    auto prepared = prepare_app_state(local(), exe());
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_FALSE(prepared->log_open);
    EXPECT_FALSE(prepared->panic_hook);
    // The file is left as it is rather than replaced by a folder.
    EXPECT_EQ(read_file(local() / "tandro-hq/logs"), "not a folder");
    const auto settings = settings_snapshot(*prepared->state);
    EXPECT_EQ(settings.language, "ja");
    EXPECT_EQ(settings.iso_path, "/games/melee.iso");
}

TEST_F(SetupTest, PracticeBundleBesideTheExecutable) {
    // Each case fills the executable's folder and says whether find_practice_bundle must find the
    // practice folder.
    struct Case {
        std::string name;
        std::function<void(const fs::path& exe)> make;
        bool found;
    };
    const std::vector<Case> cases = {
        {"no practice folder", [](const fs::path&) {}, false},
        {"practice without bundle.json", [](const fs::path& e) { fs::create_directories(e / "practice"); }, false},
        {"a folder named bundle.json", [](const fs::path& e) { fs::create_directories(e / "practice/bundle.json"); },
         false},
        {"bundle.json", [](const fs::path& e) {
             fs::create_directories(e / "practice");
             std::ofstream(e / "practice/bundle.json") << "{}";
         },
         true},
        {"a link to bundle.json", [](const fs::path& e) {
             fs::create_directories(e / "practice");
             std::ofstream(e / "real.json") << "{}";
             fs::create_symlink(e / "real.json", e / "practice/bundle.json");
         },
         true},
        {"a link to a folder", [](const fs::path& e) {
             fs::create_directories(e / "practice");
             fs::create_directories(e / "elsewhere");
             // The link is followed, and a folder is not a regular file, so there is no bundle.
             fs::create_directory_symlink(e / "elsewhere", e / "practice/bundle.json");
         },
         false},
        {"a broken link", [](const fs::path& e) {
             fs::create_directories(e / "practice");
             fs::create_symlink(e / "missing.json", e / "practice/bundle.json");
         },
         false},
        // A stat refused (here ELOOP): the install's read names what went wrong.
        {"a link to itself", [](const fs::path& e) {
             fs::create_directories(e / "practice");
             fs::create_symlink(e / "practice/bundle.json", e / "practice/bundle.json");
         },
         true},
    };
    for (const auto& c : cases) {
        reset_log_for_testing();
        // The log is reset before the root is removed because its file is open under the root;
        // each case then starts from nothing.
        fs::remove_all(root_);
        // Quotes and non-ASCII letters in the folder show how the path is written.
        const fs::path dir = root_ / "exe \"q\" ü";
        fs::create_directories(dir);
        c.make(dir);
        auto prepared = prepare_app_state(local(), dir);
        ASSERT_TRUE(prepared) << c.name;
        const auto lines = log_lines(local());
        ASSERT_EQ(lines.size(), 2u) << c.name;
        if (c.found) {
            EXPECT_EQ(prepared->state->practice_bundle, dir / "practice") << c.name;
            // The expected line writes the path inside Some("...") with each double quote escaped
            // as \" and the non-ASCII letter left as it is, so a path a"q ü shows as Some("a\"q
            // ü").
            std::string quoted = (dir / "practice").string();
            std::string escaped;
            for (char ch : quoted) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
            EXPECT_EQ(info_message(lines[1]), "online false, Practice bundle Some(\"" + escaped + "\")") << c.name;
        } else {
            EXPECT_FALSE(prepared->state->practice_bundle) << c.name;
            EXPECT_EQ(info_message(lines[1]), "online false, Practice bundle None") << c.name;
        }
    }
    // A failed lookup of the executable's folder gives no bundle without looking at the disk.
    EXPECT_FALSE(find_practice_bundle(std::unexpected("no executable folder")));
}

TEST_F(SetupTest, UnknownLocalDataFolderFailsBeforeWritingAnything) {
    auto prepared = prepare_app_state(std::unexpected("no local data folder"), exe());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text, "no local data folder");
    // The stop comes before tandro-hq is made, so the local folder stays empty.
    EXPECT_TRUE(fs::is_empty(local()));
}

TEST_F(SetupTest, SetupHookStoresAppStateInTheShell) {
    shell::HeadlessApp app;
    app.set_resource_dir(exe());
    ::setenv("XDG_DATA_HOME", local().c_str(), 1);
    // Setup finds its data folder through XDG_DATA_HOME, takes the lock as the first launcher and
    // hands AppState to the shell.
    ASSERT_TRUE(setup(app.handle()));
    EXPECT_EQ(app.handle().state<AppState>().app_dir, local() / "tandro-hq");
    EXPECT_EQ(log_lines(local()).size(), 2u);

    // Neither XDG_DATA_HOME (absolute) nor HOME: setup fails.
    const char* home = std::getenv("HOME");
    // HOME is saved and put back so later tests see the environment as it was.
    const std::string saved_home = home ? home : "";
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    ::unsetenv("HOME");
    shell::HeadlessApp second;
    auto failed = setup(second.handle());
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(failed);
}

// Two things in launcher.lock's place, a folder and a link, each of which keeps the lock from
// being taken.
TEST_F(SetupTest, ALockThatCannotBeTakenStopsTheStartBeforeAnythingIsTouched) {
    const fs::path app_dir = local() / "tandro-hq";
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { fs::create_directories(app_dir / "launcher.lock"); }},
        {"a link", [&] {
             std::ofstream(root_ / "other.lock") << "";
             fs::create_symlink(root_ / "other.lock", app_dir / "launcher.lock");
         }},
    };
    ::setenv("XDG_DATA_HOME", local().c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_log_for_testing();
        fs::remove_all(app_dir);
        // A log planted as another launcher's shows whether setup touched the folder.
        fs::create_directories(app_dir / "logs");
        std::ofstream(app_dir / "logs/launcher.log") << "the other launcher's log\n";
        c.make();
        shell::HeadlessApp app;
        const auto done = setup(app.handle());
        ASSERT_FALSE(done) << "started without the lock";
        // Neither case gives an error that folder_cause knows, so start_stop_text falls through to
        // the lock's own wording.
        EXPECT_TRUE(done.error().starts_with("the single-instance lock cannot be taken")) << done.error();
        // The failure's text names the lock file's path followed by ": " and the system's text.
        EXPECT_NE(done.error().find((app_dir / "launcher.lock").string() + ": "), std::string::npos) << done.error();
        // Nothing of the folder was touched: the log that is there was not rotated.
        EXPECT_EQ(read_file(app_dir / "logs/launcher.log"), "the other launcher's log\n");
        EXPECT_FALSE(fs::exists(app_dir / "logs/launcher.1.log"));
        // No socket for show requests was made either.
        EXPECT_FALSE(fs::exists(app_dir / "launcher.sock"));
    }
    ::unsetenv("XDG_DATA_HOME");
}

// What stops the start-up is told by its cause, on real disks: the lock is named only when the lock
// itself is in the way; a read-only or full disk, a folder this user may not write in, or a file
// where a folder goes, is told as such, with the system's own text beside it. Nothing is written
// anywhere. Each start runs in a child process, which a row may give to another user.
TEST_F(SetupTest, AStartThatStopsIsWordedByItsCause) {
    using installer::testing::TmpfsDisk;
    const fs::path disk_at = root_ / "disk";
    enum class User { Same, Other };
    const struct {
        const char* name;
        std::function<fs::path()> make;  // XDG_DATA_HOME
        std::string says;                // after the folder's path
        std::string system;
        User user = User::Same;
    } cases[] = {
        {"a read-only disk", [&] {
             // The disk is owned by disks_ at once, so it is released in TearDown whichever way
             // the row ends.
             auto* disk = new TmpfsDisk(disk_at, "size=1m");
             disks_.emplace_back(disk);
             fs::create_directories(disk_at / "tandro-hq");
             // The folder is there, so taking the lock in it fails with EROFS and the text speaks
             // of keeping files in the folder, which is the lock's parent.
             disk->make_read_only();
             return disk_at;
         }, "the launcher cannot keep its files in its data folder {}: its disk is read-only",
         "Read-only file system (os error 30)"},
        {"a read-only disk without the folder", [&] {
             auto* disk = new TmpfsDisk(disk_at, "size=1m");
             disks_.emplace_back(disk);
             // Without the folder, making it fails first, so the wording is that the folder cannot
             // be made.
             disk->make_read_only();
             return disk_at;
         }, "the launcher's data folder {} cannot be made: its disk is read-only", "Read-only file system (os error 30)"},
        {"a full disk", [&] {
             // Few inodes are allowed and all are then used up, so making any new entry fails with
             // ENOSPC.
             auto* disk = new TmpfsDisk(disk_at, "size=1m,nr_inodes=64");
             disks_.emplace_back(disk);
             fs::create_directories(disk_at / "tandro-hq");
             disk->fill_inodes();
             return disk_at;
         }, "the launcher cannot keep its files in its data folder {}: its disk is full",
         "No space left on device (os error 28)"},
        {"a full disk without the folder", [&] {
             auto* disk = new TmpfsDisk(disk_at, "size=1m,nr_inodes=64");
             disks_.emplace_back(disk);
             disk->fill_inodes();
             return disk_at;
         }, "the launcher's data folder {} cannot be made: its disk is full", "No space left on device (os error 28)"},
        // `chattr +i`: even root may not make anything in the folder.
        {"an immutable data folder", [&] {
             auto* disk = new TmpfsDisk(disk_at, "size=1m");
             disks_.emplace_back(disk);
             fs::create_directories(disk_at / "tandro-hq");
             // The folder is immutable, so putting the lock in it fails with EPERM.
             disk->make_immutable(disk_at / "tandro-hq");
             return disk_at;
         }, "the launcher cannot keep its files in its data folder {}: this user may not write there",
         "Operation not permitted (os error 1)"},
        {"an immutable disk without the folder", [&] {
             auto* disk = new TmpfsDisk(disk_at, "size=1m");
             disks_.emplace_back(disk);
             disk->make_immutable(disk_at);
             return disk_at;
         }, "the launcher's data folder {} cannot be made: this user may not write there",
         "Operation not permitted (os error 1)"},
        {"a folder of another user's, read-only to this one", [&] {
             fs::create_directories(root_ / "theirs");
             // Mode 0555 keeps this folder unwritable only for a user that is not root, hence this
             // row's User::Other.
             fs::permissions(root_ / "theirs", fs::perms(0555));
             return root_ / "theirs";
         }, "the launcher's data folder {} cannot be made: this user may not write there",
         "Permission denied (os error 13)", User::Other},
        {"XDG_DATA_HOME names a file", [&] {
             std::ofstream(root_ / "a-file") << "";
             // XDG_DATA_HOME names a file, so making tandro-hq under it fails with ENOTDIR.
             return root_ / "a-file";
         }, "the launcher's data folder {} cannot be made: a file stands where a folder belongs",
         "Not a directory (os error 20)"},
        {"a file where the data folder goes", [&] {
             fs::create_directories(root_ / "other");
             std::ofstream(root_ / "other/tandro-hq") << "";
             return root_ / "other";
         }, "the launcher's data folder {} cannot be made: a file stands where a folder belongs", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_log_for_testing();
        const fs::path data = c.make();
        // A row whose disk could not be mounted here skips the test rather than fail it.
        if (!disks_.empty() && !disks_.back()->mounted()) GTEST_SKIP() << "no tmpfs: " << disks_.back()->why();
        // Each start runs in a child, so the child's exit releases whatever setup took, and a
        // changed user never carries over to the test process.
        const auto [status, said] = in_child([&] {
            // Root writes in any folder whatever its mode: the child becomes nobody.
            if (c.user == User::Other && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                 ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(2);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            shell::HeadlessApp app;
            const auto done = setup(app.handle());
            // Exit 0 means setup started; exit 1 means it stopped, with its text on stderr; exit 2
            // means the user could not be changed.
            if (done) ::_exit(0);
            (void)!::write(STDERR_FILENO, done.error().data(), done.error().size());
            ::_exit(1);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "started, or could not change user: " << status;
        // The expected text has a {} filled at run time with the data folder's path, hence
        // fmt::runtime.
        EXPECT_TRUE(said.starts_with(fmt::format(fmt::runtime(c.says), (data / "tandro-hq").string()))) << said;
        EXPECT_NE(said.find(c.system), std::string::npos) << said;
        // None of these causes may speak of the lock.
        EXPECT_EQ(said.find("lock"), std::string::npos) << said;
        // Nothing was written on the disk: no logs folder.
        EXPECT_FALSE(fs::exists(data / "tandro-hq/logs"));
        // The disk is released before the next row mounts one at the same place.
        disks_.clear();
    }
}

// A launcher.json the system cannot read (a failing disk, no access to read it, no descriptor to
// read it with) may still hold the player's disc image and language: the start stops, worded by
// the cause with the file named, and the file is left as it is. A launcher that went on as on a
// first run would install and write it over with nothing in it.
TEST_F(SetupTest, ASettingsFileThatCannotBeReadStopsTheStartAndIsLeftAsItIs) {
    using installer::testing::FuseDisk;
    const std::string settings = R"({"isoPath": "/games/melee.iso", "language": "ja"})";
    const struct {
        const char* name;
        const char* op;
        int code;
        std::string says;  // before the file's path
        std::string cause;
        StopLanguage language = StopLanguage::English;
    } cases[] = {
        {"an I/O error reading it", "read", EIO, "the launcher's settings file ", "readFault"},
        {"no access to open it", "open", EACCES, "the launcher's settings file ", "readFault"},
        {"no descriptor to open it with", "open", EMFILE,
         "the computer ran short of resources: the launcher's settings file ", "systemLimit"},
        {"an I/O error reading it, in Japanese", "read", EIO, "ランチャーの設定ファイル ", "readFault",
         StopLanguage::Japanese},
        {"no descriptor to open it with, in Japanese", "open", EMFILE,
         "コンピューターのリソースが足りません: ランチャーの設定ファイル ", "systemLimit", StopLanguage::Japanese},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_log_for_testing();
        const fs::path backing = root_ / "backing";
        const fs::path data = root_ / "data";
        fs::remove_all(backing);
        fs::create_directories(backing / "tandro-hq");
        std::ofstream(backing / "tandro-hq/launcher.json") << settings;
        // The rule makes the given operation on launcher.json fail with the given errno, while
        // every other access reaches the backing folder.
        const auto rule = nlohmann::json::array({{{"op", c.op}, {"path", "launcher.json"}, {"errno", c.code}}});
        auto disk = FuseDisk::faulty(data, backing, rule);
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        // The log, open on the disk, would hold it mounted: closed before the disk goes, whichever
        // way the row ends.
        const std::unique_ptr<void, void (*)(void*)> log_closed(&disk, [](void*) { reset_log_for_testing(); });
        const fs::path file = data / "tandro-hq/launcher.json";

        // The log goes onto the faulty disk as well, so the error line can be read from it below.
        auto prepared = prepare_app_state(data, exe(), c.language);
        ASSERT_FALSE(prepared) << "started without its settings";
        const std::string system = common::os_error_text(c.code);
        EXPECT_EQ(prepared.error().cause, c.cause);
        EXPECT_TRUE(prepared.error().text.starts_with(c.says + file.string())) << prepared.error().text;
        EXPECT_NE(prepared.error().text.find(system), std::string::npos) << prepared.error().text;
        const auto lines = log_lines(data);
        ASSERT_FALSE(lines.empty());
        // prepare_app_state logs "start: <path>: <system text>" as an error before it returns the
        // stop.
        EXPECT_TRUE(lines.back().ends_with(" ERROR start: " + file.string() + ": " + system)) << lines.back();
        reset_log_for_testing();
        // The log is closed and the disk unmounted before the backing file is read.
        disk.reset();
        // The settings are byte for byte as they were, and no temporary file shows an attempt to
        // write them over.
        EXPECT_EQ(read_file(backing / "tandro-hq/launcher.json"), settings);
        EXPECT_FALSE(fs::exists(backing / "tandro-hq/launcher.json.tmp"));
    }
}

// A fatal while the context is built ends the process with 101, and stderr carries both the cause
// and the run's own message.
TEST(Startup, AFailedContextEndsWithExitCode101) {
    auto [status, err] = in_child([] {
        run_with([]() -> shell::Context { common::fatal("the context cannot be built"); });
    });
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 101) << err;
    EXPECT_NE(err.find("the context cannot be built"), std::string::npos) << err;
    EXPECT_NE(err.find("the generated application context failed during its creation"), std::string::npos) << err;
}

TEST(Startup, NoDisplayIsAFatalErrorOfTheBuild) {
    auto [status, err] = in_child([] {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // With neither display variable set, run_with cannot open the display.
        run_with(generate_context);
    });
    // A stop of the start-up, not a crash: no signal, no core file.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status << err;
    EXPECT_NE(err.find("error while running the launcher: cannot open the display"), std::string::npos) << err;
}

}  // namespace
}  // namespace launcher
