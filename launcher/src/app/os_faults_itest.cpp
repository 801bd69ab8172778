// The launcher's file work under faults that only a tracer gives on demand: every call on the
// data folder's files interrupted once (EINTR, as a signal or a FUSE or NFS disk gives it), and a
// kill at a chosen call. The work runs in a child process of this test program (the DISABLED_
// worker tests below, run on purpose) under strace, which fails or kills the calls it names.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/make_folders.h"
#include "common/process_limits.h"
#include "common/remove_tree.h"
#include "common/write_atomic.h"
#include "launcher/src/app/leftovers.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/settings.h"
#include "launcher/src/app/single_instance.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/install/blocking_install.h"
#include "launcher/src/install/install_test_support.h"

namespace launcher::os_faults {
namespace {

namespace fs = std::filesystem;
using installer::testing::read_file;
using installer::testing::run_program;
using installer::testing::TempDir;
using installer::testing::write_file;
using nlohmann::json;

// The folder the worker works in, given by the test that starts it.
fs::path worker_dir() {
    const char* dir = std::getenv("KORVEL_FAULT_DIR");
    return dir ? fs::path(dir) : fs::path();
}

const DolphinSettings changed_settings{.fullscreen = true, .borderless = true, .rumble = false, .side_panel = false,
                                       .pelko_level = 5, .pelko_character = "FOX", .practice_level = 8};

// Every kind of file work of the launcher once: folders made, the log installed and rotated, the
// settings and the emulator's settings saved and read back, the lock taken, an install from the
// bundle with its folder swap, a tree removed and the leftovers of a start settled. Each step must
// succeed; the first that does not ends the worker with its text.
TEST(OsFaultWorker, DISABLED_EveryKindOfFileWork) {
    const fs::path dir = worker_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path app = dir / "app";
    std::error_code ec;
    common::make_folders(app / "made" / "deeper", ec);
    ASSERT_FALSE(ec) << "make_folders: " << ec.message();
    const auto role = take_instance_lock(app);
    ASSERT_TRUE(role) << "lock: " << role.error().text();
    ASSERT_EQ(*role, InstanceRole::First);
    ASSERT_TRUE(install_log(app / "logs")) << "the first log";
    log_info("first run");
    ASSERT_TRUE(install_log(app / "logs")) << "the second log, after a rotation";
    log_info("second run");
    // Read as the launcher reads (a stream's open is not made again after an interruption).
    const auto first_log = common::read_file(numbered_log_path(app / "logs" / "launcher.log", 1));
    ASSERT_TRUE(first_log) << "launcher.1.log: " << first_log.error().text();
    EXPECT_EQ(first_log->substr(21), "INFO first run\n");
    Settings settings;
    settings.language = "ja";
    settings.iso_path = "/games/melee.iso";
    const auto saved = save_settings(settings, settings_path(app));
    ASSERT_TRUE(saved) << "save_settings: " << saved.error().text();
    const auto loaded = load_settings(app);
    ASSERT_TRUE(loaded) << "load_settings: " << loaded.error().text();
    EXPECT_EQ(loaded->language, settings.language);
    EXPECT_EQ(loaded->iso_path, settings.iso_path);
    const auto installed = installer::install_from_bundle(dir / "practice", app, {true, true});
    ASSERT_TRUE(installed) << "install: " << installed.error().text();
    EXPECT_EQ(common::read_file(dolphin_exe_path(app)).value_or(""), "build 1");
    const auto written = write_dolphin_settings(dolphin_folder(app), changed_settings);
    ASSERT_TRUE(written) << "write_dolphin_settings: " << written.error().text();
    const auto read = read_dolphin_settings(dolphin_folder(app));
    ASSERT_TRUE(read) << "read_dolphin_settings: " << read.error().text();
    EXPECT_EQ(*read, changed_settings);
    const auto user = common::write_atomic(user_json_path(app), R"({"uid":"u1"})", common::FileMode::Credential);
    ASSERT_TRUE(user) << "user.json: " << user.error().text();
    const common::Fd top = *common::Fd::open(app, O_RDONLY | O_DIRECTORY);
    const auto removed = common::remove_entry_at(top.get(), "made");
    ASSERT_TRUE(removed) << "remove: " << removed.error().text();
    settle_leftovers(app);
}

// The looks at the room left that come before a command starts threads or processes: the memory
// in use, the tasks of the user, the descriptors free. Each must answer.
TEST(OsFaultWorker, DISABLED_LookAtTheRoomLeft) {
    const auto memory = common::memory_in_use();
    ASSERT_TRUE(memory) << "memory_in_use: " << memory.error().text();
    const auto tasks = common::user_tasks();
    ASSERT_TRUE(tasks) << "user_tasks: " << tasks.error().text();
    EXPECT_GT(*tasks, 0u);
    const auto free = common::free_descriptors(16);
    ASSERT_TRUE(free) << "free_descriptors: " << free.error().text();
    EXPECT_EQ(*free, 16u);
}

// The emulator's settings saved once, under a tracer that kills the worker at a chosen call.
TEST(OsFaultWorker, DISABLED_SaveTheEmulatorSettings) {
    const fs::path dir = worker_dir();
    ASSERT_FALSE(dir.empty());
    (void)write_dolphin_settings(dolphin_folder(dir / "app"), changed_settings);
}

// The user file written as the sign-in writes it, under a tracer that kills the worker at its rename.
TEST(OsFaultWorker, DISABLED_WriteTheUserFile) {
    const fs::path dir = worker_dir();
    ASSERT_FALSE(dir.empty());
    (void)common::write_atomic(user_json_path(dir / "app"), R"({"uid":"new"})", common::FileMode::Credential);
}

// The paths under `root` that a trace names.
std::set<std::string> traced_paths(const fs::path& trace, const fs::path& root) {
    std::set<std::string> paths;
    std::ifstream in(trace);
    const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    const std::regex annotated(R"(<([^<>]+)>)");
    for (std::string line; std::getline(in, line);) {
        for (const std::regex* pattern : {&quoted, &annotated})
            for (std::sregex_iterator it(line.begin(), line.end(), *pattern), end; it != end; ++it) {
                const std::string path = (*it)[1];
                if (path.starts_with(root.string())) paths.insert(path);
            }
    }
    paths.insert(root.string());
    return paths;
}

// The calls on files that can be interrupted (close is not: see common/sys.h). A folder's listing
// (getdents64) is not among them here: std::filesystem ends a listing a signal interrupted, which
// is then started again from the open, and with every other call of a kind interrupted that start
// would never come through; an interruption that comes once is met by the same start.
const std::string interruptible =
    "openat,read,pread64,write,pwrite64,newfstatat,fstat,statx,rename,renameat,renameat2,mkdir,mkdirat,"
    "unlink,unlinkat,rmdir,fsync,syncfs,flock,fchmod,fchmodat,ftruncate,access,faccessat,faccessat2";

// Runs the worker `test` in `dir` under strace with `options`; its exit status, with what it printed.
int run_worker(const fs::path& dir, const std::string& test, const std::vector<std::string>& options,
               std::string& output) {
    // The leak check stops the threads with ptrace, which a traced process cannot.
    std::vector<std::string> argv = {"env", "KORVEL_FAULT_DIR=" + dir.string(), "ASAN_OPTIONS=detect_leaks=0",
                                     "strace", "-f", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=OsFaultWorker." + test});
    return run_program(argv, {}, &output);
}

// A scene: the worker's folder with a practice bundle.
struct Scene {
    TempDir temp;
    fs::path dir = temp / "w";
    fs::path app = dir / "app";
    Scene() {
        fs::create_directories(app);
        auto entry = [](std::string name, std::string data) {
            return json{{"name", std::move(name)}, {"data", std::move(data)}, {"mode", 0100755}};
        };
        fs::create_directories(dir / "practice");
        EXPECT_EQ(installer::testing::python_zip(
                      dir / "practice" / "dolphin.zip",
                      {{"entries", json::array({entry("Korvel/Glisso_Dolphin.exe", "build 1"),
                                                entry("Korvel/User/Config/GFX.ini", "[Settings]\n")})}}),
                  0);
        EXPECT_EQ(installer::testing::python_zip(
                      dir / "practice" / "pelko.zip",
                      {{"entries", json::array({entry("python/python.exe", "pelko 1")})}}),
                  0);
    }
    int worker(const std::string& test, std::vector<std::string> options, std::string& output) const {
        return run_worker(dir, test, std::move(options), output);
    }
    // The worker's data folder made afresh (the bundle stays).
    void afresh() const {
        fs::remove_all(app);
        fs::create_directories(app);
    }
};

// Every call on the data folder's files and the bundle's fails once with EINTR before it is made
// again (strace's when=1+2: the first, third, fifth... call of each kind on a thread): the work
// must come out as it does without a signal.
TEST(OsFaults, EveryFileCallInterruptedOnceChangesNothing) {
    Scene s;
    std::string output;
    const fs::path listing = s.temp / "listing.txt";
    ASSERT_EQ(s.worker("DISABLED_EveryKindOfFileWork", {"-o", listing.string(), "-y", "-e", "trace=%file,%desc"}, output), 0)
        << output;
    s.afresh();
    std::vector<std::string> options = {"-o", (s.temp / "injected.txt").string(), "-e", "trace=" + interruptible,
                                        "-e", "inject=" + interruptible + ":error=EINTR:when=1+2"};
    for (const std::string& path : traced_paths(listing, s.dir)) options.insert(options.end(), {"-P", path});
    const int status = s.worker("DISABLED_EveryKindOfFileWork", options, output);
    const std::string injected = read_file(s.temp / "injected.txt");
    std::size_t interrupted = 0;
    for (std::size_t at = injected.find("(INJECTED)"); at != std::string::npos; at = injected.find("(INJECTED)", at + 1))
        ++interrupted;
    EXPECT_GT(interrupted, 100u) << "too few calls were interrupted to tell anything";
    EXPECT_EQ(status, 0) << output;
}

// The looks at the room left read /proc: the listing of its processes, each one's status, the
// process's own status, and descriptors taken and given back. Each such call interrupted once
// (strace's when=1+2 on the calls on those paths; a process that is gone by then is no matter)
// is made again: none is taken for a process that ended or a look that failed, and every look
// answers.
TEST(OsFaults, EveryLookAtTheRoomLeftInterruptedOnceIsMadeAgain) {
    TempDir temp;
    const std::string calls = "openat,read,getdents64";
    std::vector<std::string> options = {"-o", (temp / "trace.txt").string(), "-e", "trace=" + calls, "-e",
                                        "inject=" + calls + ":error=EINTR:when=1+2", "-P", "/proc", "-P",
                                        "/proc/self/status", "-P", "/"};
    for (const auto& entry : fs::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])))
            options.insert(options.end(), {"-P", (entry.path() / "status").string()});
    std::string output;
    EXPECT_EQ(run_worker(temp.path(), "DISABLED_LookAtTheRoomLeft", options, output), 0) << output;
    // Each interrupted call is followed, on its thread, by the same call on the same file.
    std::ifstream trace(temp / "trace.txt");
    // "<thread> <call>(<first argument>, "<path>"...": an open is told by its path, a read or a
    // listing by its descriptor (the buffer it fills is no part of the call).
    const std::regex call(R"re(^(\d+)\s+(\w+)\(([^,]*),?\s*("[^"]*")?)re");
    std::map<std::string, std::string> waiting;  // thread -> the call interrupted, not made again yet
    std::size_t interrupted = 0;
    for (std::string line; std::getline(trace, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const std::string what = m[2].str() + "(" + m[3].str() + (m[2] == "openat" ? ", " + m[4].str() : "");
        if (const auto it = waiting.find(m[1]); it != waiting.end()) {
            EXPECT_EQ(what, it->second) << "an interrupted call was not made again: " << line;
            waiting.erase(it);
        }
        if (line.find("(INJECTED)") != std::string::npos) {
            waiting[m[1]] = what;
            ++interrupted;
        }
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " interrupted calls were never made again";
    EXPECT_GT(interrupted, 10u) << "too few calls were interrupted to tell anything";
}

// A kill at each rename of a save of the emulator's settings (both files change), then a start:
// the two files are both as before or both as saved, never one of each, and no copy or marker
// outlives the start.
TEST(OsFaults, AKillAtAnyRenameOfTheEmulatorSettingsLeavesBothOrNeither) {
    Scene s;
    const fs::path config = dolphin_config_path(dolphin_folder(s.app), "Dolphin.ini").parent_path();
    const std::string before_dolphin = "[Display]\nFullscreen = False\n";
    const std::string before_gfx = "[Settings]\nBorderlessFullscreen = False\n";
    std::string saved_dolphin;
    std::string saved_gfx;
    {
        TempDir other;
        write_file(dolphin_config_path(dolphin_folder(other.path()), "Dolphin.ini"), before_dolphin);
        write_file(dolphin_config_path(dolphin_folder(other.path()), "GFX.ini"), before_gfx);
        ASSERT_TRUE(write_dolphin_settings(dolphin_folder(other.path()), changed_settings));
        saved_dolphin = read_file(dolphin_config_path(dolphin_folder(other.path()), "Dolphin.ini"));
        saved_gfx = read_file(dolphin_config_path(dolphin_folder(other.path()), "GFX.ini"));
    }
    std::set<std::string> outcomes;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at rename " + std::to_string(n));
        s.afresh();
        write_file(config / "Dolphin.ini", before_dolphin);
        write_file(config / "GFX.ini", before_gfx);
        std::string output;
        const int status = s.worker("DISABLED_SaveTheEmulatorSettings",
                                    {"-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(n)},
                                    output);
        const bool killed = status != 0;
        settle_leftovers(s.app);
        const std::string dolphin = read_file(config / "Dolphin.ini");
        const std::string gfx = read_file(config / "GFX.ini");
        const bool old_pair = dolphin == before_dolphin && gfx == before_gfx;
        const bool new_pair = dolphin == saved_dolphin && gfx == saved_gfx;
        EXPECT_TRUE(old_pair || new_pair) << "Dolphin.ini:\n" << dolphin << "\nGFX.ini:\n" << gfx;
        outcomes.insert(old_pair ? "before" : "saved");
        for (const auto& entry : fs::directory_iterator(config))
            EXPECT_TRUE(entry.path().filename() == "Dolphin.ini" || entry.path().filename() == "GFX.ini")
                << entry.path() << " outlived the start";
        if (!killed) {
            EXPECT_GT(n, 3) << "the save renames fewer files than it writes";
            break;
        }
        ASSERT_LT(n, 50);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"before", "saved"}));
}

// A kill at the rename of a whole-file write (the user file at sign-in) leaves its temporary; the
// next start takes it away and the file keeps what it held. So do the temporaries of every other
// such file.
TEST(OsFaults, ATemporaryLeftByAKillDoesNotOutliveTheNextStart) {
    Scene s;
    write_file(user_json_path(s.app), R"({"uid":"old"})");
    std::string output;
    ASSERT_NE(s.worker("DISABLED_WriteTheUserFile",
                       {"-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:signal=KILL:when=1"}, output),
              0)
        << "the worker was not killed at its rename: " << output;
    const fs::path left = user_json_path(s.app).string() + ".tmp";
    ASSERT_TRUE(fs::exists(left));
    const fs::path config = dolphin_config_path(dolphin_folder(s.app), "Dolphin.ini").parent_path();
    for (const fs::path& other : {settings_path(s.app), config / "Dolphin.ini", config / "GFX.ini", config / "Logger.ini"})
        write_file(other.string() + ".tmp", "half");
    settle_leftovers(s.app);
    EXPECT_EQ(read_file(user_json_path(s.app)), R"({"uid":"old"})");
    for (const auto& entry : fs::recursive_directory_iterator(s.app))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path() << " outlived the start";
}

}  // namespace
}  // namespace launcher::os_faults
