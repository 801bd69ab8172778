// Crash safety of the settings file: a child process saving in a loop is killed with SIGKILL at
// random moments; every time, launcher.json holds either the whole old or the whole new text. And
// what the player's folder may hold in the file's place instead of a file.

#include "launcher/src/app/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/commands/state_commands.h"
#include "launcher/src/emulator/dolphin_ini.h"
#include "launcher/src/install/bundle.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using common::testing::read_file_text;

TEST(SettingsCrashSafety, AKilledSaverLeavesTheOldOrTheNewFileWhole) {
    // On tmpfs when there is one: a disk fsync cannot be interrupted by SIGKILL, so on a disk
    // almost every kill would wait for the journal and land at the same point of a save.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("launcher-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "launcher.json";

    // Two versions far apart in length, so a torn or truncated file cannot pass for either.
    const Settings a{.iso_path = "/games/" + std::string(6000, 'a') + ".iso", .installed_version = "bundle:1",
                     .language = "en", .channel = {}, .pelko_version = "p1"};
    const Settings b{.iso_path = "/b.iso", .installed_version = "bundle:2", .language = "ja", .channel = "beta",
                     .pelko_version = {}};
    const std::string text_a = serialize_settings(a);
    const std::string text_b = serialize_settings(b);
    ASSERT_TRUE(save_settings(a, file));

    std::mt19937 random(99);
    int saw_a = 0;
    int saw_b = 0;
    for (int round = 0; round < 200; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // One byte after each finished save, so the parent can wait until the child is really
            // saving however slowly it was scheduled.
            for (;;) {
                if (!save_settings(b, file) || ::write(progress[1], "b", 1) != 1) ::_exit(3);
                if (!save_settings(a, file) || ::write(progress[1], "a", 1) != 1) ::_exit(3);
            }
        }
        ::close(progress[1]);
        // Let one to three saves finish, then kill at a random moment of the ones that follow.
        const unsigned finished = 1 + random() % 3;
        for (unsigned i = 0; i < finished; ++i) {
            char done = 0;
            ASSERT_EQ(::read(progress[0], &done, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
        const std::string now = read_file_text(file);
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
        (now == text_a ? saw_a : saw_b)++;
        EXPECT_EQ(load_settings(dir), now == text_a ? a : b);
    }
    // Both contents were seen, so the kills really landed while the child was saving.
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
    fs::remove_all(dir);
}

long resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    return 0;
}

// A file the launcher reads from the player's folders may be anything: a FIFO that nobody
// writes, a link to an endless device, a huge file. Each reads as an unreadable file at once,
// without being read through: launcher.json as all-absent settings, user.json as nobody signed
// in, an emulator ini file and the bundle's description as an error. The read runs in a child
// process, so that a reader that waits for ever or reads without end is caught (by the time it
// takes or the memory it holds) and stopped.
TEST(HostileFilesInThePlayersFolders, ReadAsUnreadableAtOnce) {
    const fs::path dir = fs::temp_directory_path() / ("launcher-hostile-" + std::to_string(::getpid()));
    const struct {
        const char* name;
        fs::path file;
        std::function<bool()> reads_as_unreadable;  // runs in the child
    } readers[] = {
        {"launcher.json", dir / "launcher.json", [&] { return load_settings(dir) == Settings{}; }},
        {"user.json", user_json_path(dir), [&] { return !signed_in_profile(dir); }},
        {"Dolphin.ini", dir / "Dolphin.ini", [&] { return !read_ini_file(dir / "Dolphin.ini"); }},
        {"bundle.json", dir / "bundle.json", [&] { return !installer::read_bundle(dir); }},
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
        {"a file of 1 GiB", [](const fs::path& file) {
             std::ofstream(file) << R"({"language":"ja"})";
             fs::resize_file(file, std::uintmax_t{1} << 30);
         }},
    };
    for (const auto& reader : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + " as " + c.name);
            fs::remove_all(dir);
            fs::create_directories(reader.file.parent_path());
            c.make(reader.file);
            int answer[2];
            ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
            const auto started = std::chrono::steady_clock::now();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const char unreadable = reader.reads_as_unreadable() ? 'U' : 'R';
                ::_exit(::write(answer[1], &unreadable, 1) == 1 ? 0 : 1);
            }
            ::close(answer[1]);
            char got = 0;
            std::string held;
            for (;;) {
                pollfd done{.fd = answer[0], .events = POLLIN, .revents = 0};
                if (::poll(&done, 1, 100) == 1) {
                    (void)::read(answer[0], &got, 1);
                    break;
                }
                // Far above the milliseconds it takes; one that blocks never comes back at all.
                if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
                    held = "the read waits";
                    break;
                }
                if (resident_mib(child) > 512) {
                    held = "the read holds " + std::to_string(resident_mib(child)) + " MiB and goes on";
                    break;
                }
            }
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(answer[0]);
            EXPECT_EQ(held, "");
            EXPECT_EQ(got, 'U');
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher
