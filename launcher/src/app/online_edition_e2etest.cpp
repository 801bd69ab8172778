// The online edition as a player without the practice bundle meets it: the whole program (its
// loopback build, whose folder holds no bundle) under a window manager against a loopback stand-in
// of the service. The first start downloads the emulator once and reaches the home screen, with
// practice unavailable; a second start finds it installed and downloads nothing. Pictures go to
// page-artifacts.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/src/app/paths.h"
#include "launcher/src/install/download_server_fixture.h"
#include "testing/shell/read_file.h"
#include "testing/shell/window_manager.h"
#include "testing/shell/x11_tools.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_shell::command_output;
using testing_shell::read_file;

// Every wait is for an event; the bound only ends a stuck run (a sanitized launcher on a loaded
// two-core machine takes tens of seconds to show).
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 180s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return pred();
}

struct OnlineProgram {
    pid_t pid = -1;
    OnlineProgram(const fs::path& data, const std::string& api_base, const fs::path& authority, const fs::path& output) {
        const std::string program = std::string(GLISSO_BINARY_DIR) + "/launcher/online-loopback/tandro_hq_launcher_online_loopback";
        pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("KORVEL_LOOPBACK_API_BASE", api_base.c_str(), 1);
            ::setenv("KORVEL_LOOPBACK_AUTHORITY", authority.c_str(), 1);
            std::freopen(output.c_str(), "w", stdout);
            std::freopen(output.c_str(), "a", stderr);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OnlineProgram() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string window() const {
        auto ids = command_output("xdotool search --onlyvisible --pid " + std::to_string(pid));
        return ids && !ids->empty() ? ids->substr(0, ids->find('\n')) : "";
    }
};

// The colour at a point of the window, "r,g,b".
std::optional<std::array<int, 3>> colour_in(const std::string& window, int x, int y) {
    const auto g = testing_shell::window_geometry(std::stoull(window));
    if (!g) return std::nullopt;
    auto text = command_output(fmt::format("import -window root -crop 1x1+{}+{} -depth 8 txt:- 2>/dev/null", g->x + x, g->y + y));
    std::array<int, 3> rgb{};
    const auto open = text ? text->find('(', text->find('\n')) : std::string::npos;
    if (open == std::string::npos || std::sscanf(text->c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3)
        return std::nullopt;
    return rgb;
}

// The home screen is up when its Play button (the accent colour, dimmed while practice is
// unavailable) covers this spot of the window; setup is the page's dark background there.
bool home_shown(const std::string& window) {
    if (window.empty()) return false;
    const auto rgb = colour_in(window, 400, 140);
    return rgb && (*rgb)[0] > 100 && (*rgb)[1] < 90 && (*rgb)[2] < 120;
}

void picture(const std::string& window, const std::string& name) {
    const auto g = testing_shell::window_geometry(std::stoull(window));
    if (!g) return;
    const fs::path dir = fs::path(GLISSO_BINARY_DIR) / "page-artifacts";
    fs::create_directories(dir);
    (void)command_output(fmt::format("import -window root -crop {}x{}+{}+{} {}", g->width, g->height, g->x, g->y,
                                     (dir / (name + ".png")).string()));
}

// A scratch data folder of a player signed in, with a disc image chosen: only the installation
// stands between the player and home.
fs::path signed_in_player(const installer::testing::DownloadServer& server) {
    const fs::path work = fs::temp_directory_path() / ("online-edition-" + std::to_string(::getpid()));
    fs::remove_all(work);
    const fs::path app_dir = work / "data" / "tandro-hq";
    fs::create_directories(user_json_path(app_dir).parent_path());
    installer::testing::write_file(user_json_path(app_dir),
                                   R"({"uid":"u-1","playKey":"secret","displayName":"Ann","connectCode":"ANN#1"})");
    installer::testing::write_file(app_dir / "launcher.json", R"({"isoPath": "/games/melee.iso", "language": "en"})");
    installer::testing::write_file(work / "authority.pem", server.ca_pem());
    return work;
}

TEST(OnlineEditionWithoutBundle, DownloadsOnceReachesHomeAndASecondStartDownloadsNothing) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    installer::testing::DownloadServer& server = installer::testing::DownloadServer::shared();
    const fs::path work = signed_in_player(server);
    const fs::path app_dir = work / "data" / "tandro-hq";
    const fs::path archive = work / "dolphin.zip";
    ASSERT_TRUE(command_output(fmt::format(
        "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\").writestr(\"Glisso_Dolphin.exe\", \"stand-in\")' {}",
        archive.string())));
    server.set_plan({{"/downloads/windows", {{"body_file", archive.string()}, {"headers", {{"ETag", "\"build-1\""}}}}},
                     {"/downloads/windows/version", {{"body", R"({"etag":"\"build-1\""})"}}}});
    auto downloads = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r["path"] == "/downloads/windows";
        return n;
    };
    const std::size_t downloads_before = downloads();
    const fs::path log = app_dir / "logs" / "launcher.log";

    {
        OnlineProgram first(work / "data", server.base_url(), work / "authority.pem", work / "first.txt");
        ASSERT_TRUE(wait_for([&] { return read_file(log).find("install: done") != std::string::npos; }))
            << read_file(log) << read_file(work / "first.txt");
        std::string window;
        EXPECT_TRUE(wait_for([&] { return home_shown(window = first.window()); })) << read_file(log);
        if (!window.empty()) picture(window, "webkit-online-no-bundle-home");
        EXPECT_TRUE(fs::is_regular_file(dolphin_exe_path(app_dir)));
        EXPECT_NE(read_file(user_json_path(app_dir)).find("ANN#1"), std::string::npos) << "the player stays signed in";
        EXPECT_EQ(downloads() - downloads_before, 1u);
    }
    {
        OnlineProgram second(work / "data", server.base_url(), work / "authority.pem", work / "second.txt");
        std::string window;
        ASSERT_TRUE(wait_for([&] { return home_shown(window = second.window()); })) << read_file(log);
        // The page's own checks after home has shown (the update check asks for the version only).
        std::this_thread::sleep_for(3s);
        picture(window, "webkit-online-no-bundle-second-start");
        EXPECT_EQ(read_file(log).find("install: started"), std::string::npos) << read_file(log);
        EXPECT_EQ(downloads() - downloads_before, 1u) << server.requests().dump();
    }
    fs::remove_all(work);
}

// A download that is no archive: the install fails on setup with a local cause, in the real view
// (the picture shows the card), and the player is not let through to home.
TEST(OnlineEditionWithoutBundle, ADownloadThatIsNoArchiveStaysOnSetupWithItsCause) {
    ASSERT_TRUE(testing_shell::use_window_manager());
    installer::testing::DownloadServer& server = installer::testing::DownloadServer::shared();
    const fs::path work = signed_in_player(server);
    const fs::path log = work / "data" / "tandro-hq" / "logs" / "launcher.log";
    server.set_plan({{"/downloads/windows", {{"body", "this is no zip archive"}, {"headers", {{"ETag", "\"build-2\""}}}}}});
    OnlineProgram program(work / "data", server.base_url(), work / "authority.pem", work / "program.txt");
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("ERROR install:") != std::string::npos; })) << read_file(log);
    std::string window;
    ASSERT_TRUE(wait_for([&] { return !(window = program.window()).empty(); }));
    std::this_thread::sleep_for(3s);
    picture(window, "webkit-online-setup-install-failed-no-archive");
    EXPECT_FALSE(home_shown(window));
    EXPECT_FALSE(fs::exists(dolphin_exe_path(work / "data" / "tandro-hq")));
    fs::remove_all(work);
}

}  // namespace
}  // namespace launcher
