// The real launcher program on the test's X display: first start with an empty data folder, the
// frameless window with the page, and the page's close button ending the process with code 0;
// the start clears what a stopped self-update left in the temporary folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/shell/read_file.h"

#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

TEST(LauncherProgram, StartsWithThePageAndEndsWhenThePageClosesTheWindow) {
    // A display of its own: the test clicks the page and reads its pixels.
    ASSERT_TRUE(testing_shell::use_private_display());
    const fs::path data = fs::temp_directory_path() / ("launcher-e2e-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    const std::string program = std::string(GLISSO_BINARY_DIR) + "/launcher/tandro_hq_launcher";
    const std::string output = (data / "output.txt").string();
    // The temporary folder holds what two earlier self-updates left: one stopped two hours ago,
    // one whose download has just begun.
    const fs::path temp = data / "tmp";
    for (const char* name : {"tandro-hq-update-Old123", "tandro-hq-update-New123"}) {
        fs::create_directories(temp / name);
        std::ofstream(temp / name / "installer") << std::string(1 << 20, 'i');
    }
    const auto two_hours_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 2h);
    for (const fs::path& p : {temp / "tandro-hq-update-Old123" / "installer", temp / "tandro-hq-update-Old123"}) {
        const timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("TMPDIR", temp.c_str(), 1);
        std::freopen(output.c_str(), "w", stdout);
        std::freopen(output.c_str(), "a", stderr);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        bool done = false;
        ~Reaper() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    const fs::path log = data / "tandro-hq/logs/launcher.log";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = read_file(log);
            return std::count(text.begin(), text.end(), '\n') == 2;
        },
        60s))
        << read_file(output);
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find(" INFO Korvel launcher 0.2.2 on linux\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" INFO online false, Practice bundle "), std::string::npos) << lines;

    std::uint64_t window = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto ids = testing_shell::command_output("xdotool search --onlyvisible --pid " + std::to_string(pid));
            if (!ids || ids->empty()) return false;
            window = std::stoull(*ids);
            return true;
        },
        60s))
        << read_file(output);
    // The start removed the stopped update's folder and left the running one's.
    EXPECT_FALSE(fs::exists(temp / "tandro-hq-update-Old123"));
    EXPECT_TRUE(fs::exists(temp / "tandro-hq-update-New123" / "installer"));

    auto geometry = testing_shell::window_geometry(window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 960);
    EXPECT_EQ(geometry->height, 780);

    // The window carries the launcher's own icon for the taskbar and the window switcher: the
    // embedded 32 and 128 pixel images (each as width, height and the pixels).
    auto icon = testing_shell::command_output("xprop -id " + std::to_string(window) + " -notype 32c _NET_WM_ICON");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->starts_with("_NET_WM_ICON = 32, 32, ")) << icon->substr(0, 80);
    EXPECT_NE(icon->find(", 128, 128, "), std::string::npos);
    EXPECT_EQ(std::count(icon->begin(), icon->end(), ','), 2 + 32 * 32 + 2 + 128 * 128 - 1);

    // The page has painted its own background.
    const std::string shot = (data / "window.png").string();
    const std::string id = std::to_string(window);
    EXPECT_TRUE(eventually(
        [&] {
            if (!testing_shell::command_output("import -window " + id + " " + shot)) return false;
            auto pixel = testing_shell::command_output("convert " + shot + " -format '%[hex:p{480,700}]' info:");
            return pixel && pixel->starts_with("0D0F14");
        },
        60s));

    // The close button at the right end of the page's title bar.
    int status = -1;
    ASSERT_TRUE(eventually(
        [&] {
            (void)testing_shell::command_output("xdotool mousemove --window " + id + " 936 18 click 1");
            for (int i = 0; i < 10; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid) return true;
                std::this_thread::sleep_for(200ms);
            }
            return false;
        },
        30s));
    reaper.done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(output);
    EXPECT_EQ(read_file(log).find("panicked at"), std::string::npos) << read_file(log);
    fs::remove_all(data);
}

}  // namespace
}  // namespace launcher
