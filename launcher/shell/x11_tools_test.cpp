// The command runner of the window tests: what a command wrote, none when it failed, and a
// command that does not end stopped at its bound with all it started, so a test waiting on an
// X tool ends with the tool named instead of hanging.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/shell/x11_tools.h"

namespace testing_shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandOutput, GivesWhatTheCommandWroteOrNoneWhenItFailed) {
    const struct {
        const char* command;
        std::optional<std::string> output;
    } cases[] = {
        {"printf 'a\\nb'", "a\nb"},
        {"true", ""},
        {"exit 3", std::nullopt},
        {"printf x; exit 1", std::nullopt},
        {"kill -9 $$", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(command_output(c.command), c.output) << c.command;
}

// Whether process `pid` has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto at = line.rfind(')');
    return at != std::string::npos && line.compare(at, 4, ") Z ") == 0;
}

TEST(CommandOutput, StopsACommandThatDoesNotEndAtItsBoundWithAllItStarted) {
    const std::filesystem::path pid_file =
        std::filesystem::temp_directory_path() / ("command-output-" + std::to_string(::getpid()));
    // Each outlasts the bound by far (and stays below the runner's timeout, so that a runner
    // without the bound fails instead of hanging).
    for (const std::string& command : {
             // No output, never ends.
             std::string("exec sleep 60"),
             // Ended, but what it started holds the output.
             "sleep 60 & echo $! > " + pid_file.string() + "; exit 0",
             // Its output closed, not ended.
             "exec >&-; sleep 60 & echo $! > " + pid_file.string() + "; wait",
         }) {
        SCOPED_TRACE(command);
        std::filesystem::remove(pid_file);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(command_output(command, 1s), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        pid_t started = 0;
        std::ifstream(pid_file) >> started;
        if (started <= 0) continue;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!ended(started) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ended(started)) << "process " << started << " still runs";
    }
    std::filesystem::remove(pid_file);
}

}  // namespace
}  // namespace testing_shell
