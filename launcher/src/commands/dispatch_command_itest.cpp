// The dispatcher through a headless shell: which names it takes, where each command runs, and how
// undecodable arguments are refused before a body runs.

#include "launcher/src/commands/dispatch_command.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "launcher/src/app/runtime.h"
#include "launcher/src/commands/command_harness.h"
#include "launcher/src/practice/process_test_support.h"

namespace launcher {
namespace {

using shell::Json;
using testing::Answer;
using testing::CommandHarness;

const std::map<std::string, CommandRun> EXPECTED_COMMANDS = {
    {"get_state", CommandRun::Sync},
    {"set_language", CommandRun::Sync},
    {"login", CommandRun::Async},
    {"reopen_login", CommandRun::Sync},
    {"cancel_login", CommandRun::Sync},
    {"logout", CommandRun::Sync},
    {"pick_iso", CommandRun::Async},
    {"check_iso", CommandRun::Async},
    {"save_iso", CommandRun::Sync},
    {"install", CommandRun::Async},
    {"check_update", CommandRun::Async},
    {"check_launcher_update", CommandRun::Async},
    {"install_launcher_update", CommandRun::Async},
    {"dolphin_settings", CommandRun::Sync},
    {"set_dolphin_settings", CommandRun::Sync},
    {"launch", CommandRun::Sync},
    {"player_stats", CommandRun::Async},
    {"duo_state", CommandRun::Async},
    {"duo_invite", CommandRun::Async},
    {"duo_leave", CommandRun::Async},
    {"open_web", CommandRun::Sync},
};

TEST(DispatchCommand, TableHoldsTheTwentyOneCommands) {
    std::map<std::string, CommandRun> names;
    for (const CommandName& c : command_names()) EXPECT_TRUE(names.emplace(c.name, c.run).second) << c.name;
    EXPECT_EQ(names, EXPECTED_COMMANDS);
}

TEST(DispatchCommand, OtherNamesAreNotTaken) {
    CommandHarness h;
    const std::string names[] = {"",       "GET_STATE", "Get_state", "get_state ", " get_state", "getState",
                                 "get-state", "launch_", "launc", "minimize", "plugin:dialog|open",
                                 std::string("get_state\0", 10)};
    for (const std::string& name : names) {
        std::uint64_t id = 0;
        shell::Invoke call = h.app.make_invoke(name, Json::object(), &id);
        EXPECT_FALSE(dispatch_command(call)) << name;
        EXPECT_FALSE(h.answered(id)) << "left for the shell to refuse: " << name;
    }
}

TEST(DispatchCommand, SyncCommandsAnswerBeforeReturningAsyncOnesFromTheirTask) {
    CommandHarness h;
    h.app.set_dialog_answer(std::nullopt);
    // pick_iso's task waits for a dialog that stays open, so its answer cannot come from dispatch.
    h.app.hold_dialogs();
    std::map<std::string, std::uint64_t> ids;
    // The synchronous ones first: the test shell's queue may hand an answer to a task's thread
    // that is delivering its own, so none may be in flight while they are checked.
    for (const CommandRun kind : {CommandRun::Sync, CommandRun::Async}) {
        for (const auto& [name, run] : EXPECTED_COMMANDS) {
            if (run != kind) continue;
            // No arguments at all: commands with named arguments refuse, the others run their body.
            const auto id = h.dispatch(name, Json::object());
            ASSERT_TRUE(id) << name;
            ids[name] = *id;
            if (run == CommandRun::Sync) {
                EXPECT_TRUE(h.answered(*id)) << name;
            }
        }
    }
    ASSERT_TRUE(h.app.wait_open_dialogs(1));
    EXPECT_FALSE(h.answered(ids["pick_iso"]));
    h.app.release_dialogs();
    for (const auto& [name, id] : ids) EXPECT_TRUE(h.app.wait_answer(id)) << name;
}

// Long commands (here file dialogs left open) never hold up a short one, however many are in
// flight: more than the runtime has threads at its start.
TEST(DispatchCommand, AQuickCommandAnswersWhileLongOnesHoldEveryWorker) {
    CommandHarness h;
    h.app.set_dialog_answer(std::nullopt);
    h.app.hold_dialogs();
    const std::size_t long_ones = 2 * std::max(2u, std::thread::hardware_concurrency()) + 2;
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < long_ones; ++i) held.push_back(h.dispatch("pick_iso").value());
    // Every one of them is running at once: each has opened its dialog.
    ASSERT_TRUE(h.app.wait_open_dialogs(long_ones)) << h.app.dialog_requests().size() << " of " << long_ones
                                                    << " dialogs opened";
    const auto start = std::chrono::steady_clock::now();
    const auto stats = h.call("player_stats");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_TRUE(stats->is_null());
    for (const std::uint64_t id : held) EXPECT_FALSE(h.answered(id)) << "the long commands are still in flight";
    ::testing::Test::RecordProperty("quick_answer_us",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
    h.app.release_dialogs();
    for (const std::uint64_t id : held) EXPECT_EQ(h.app.wait_answer(id), Answer(Json(nullptr)));
}

TEST(DispatchCommand, UndecodableArgumentsAreRefusedWithTheShellsText) {
    CommandHarness h;
    struct Case {
        const char* command;
        Json args;
        const char* key;
    };
    const Case cases[] = {
        {"set_language", Json::object(), "language"},
        {"set_language", {{"language", 5}}, "language"},
        {"set_language", {{"Language", "ja"}}, "language"},
        {"set_language", {{"language", nullptr}}, "language"},
        {"save_iso", {{"path", Json::array()}}, "path"},
        {"check_iso", Json::object(), "path"},
        {"check_iso", {{"path", true}}, "path"},
        {"open_web", {{"path", 1.5}}, "path"},
        {"launch", Json::object(), "mode"},
        {"launch", {{"mode", "Play"}}, "mode"},
        {"launch", {{"mode", 0}}, "mode"},
        {"set_dolphin_settings", Json::object(), "settings"},
        {"set_dolphin_settings", {{"settings", {{"fullscreen", true}}}}, "settings"},
        {"set_dolphin_settings", {{"settings", "all"}}, "settings"},
        {"login", Json::object(), "onEvent"},
        {"login", {{"onEvent", "channel"}}, "onEvent"},
        {"install", {{"onEvent", {{"__channel", -1}}}}, "onEvent"},
        {"install_launcher_update", {{"on_event", {{"__channel", 3}}}}, "onEvent"},
    };
    for (const Case& c : cases) {
        const auto answer = h.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
        EXPECT_GT(answer.error().size(), prefix.size()) << "the decoding error follows: " << answer.error();
    }
    // No body ran: nothing was saved, written or started.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "launcher.json"));
    EXPECT_FALSE(std::filesystem::exists(h.dir / "dolphin"));
    EXPECT_FALSE(h.state->dolphin_running.load());
    EXPECT_TRUE(h.app.opened_urls().empty());
}

TEST(DispatchCommand, SettingsRefusalNamesTheMissingField) {
    CommandHarness h;
    const auto answer = h.call("set_dolphin_settings",
                               {{"settings", {{"fullscreen", true}, {"borderless", false}, {"rumble", true}, {"sidePanel", true}}}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("invalid args `settings` for command `set_dolphin_settings`: "));
    EXPECT_NE(answer.error().find("pelkoLevel"), std::string::npos) << answer.error();
}

TEST(DispatchCommand, KeysACommandDoesNotReadAreIgnored) {
    CommandHarness h;
    for (const Json& args : {Json::object(), Json{{"junk", 1}}, Json::array({1, 2}), Json(nullptr)}) {
        const auto state = h.call("get_state", args);
        ASSERT_TRUE(state) << args.dump();
        EXPECT_EQ(state->size(), 9u);
    }
    ASSERT_TRUE(h.call("set_language", {{"language", "ja"}, {"extra", {1, 2}}}));
    EXPECT_EQ(h.call("get_state")->at("language"), "ja");
}

TEST(DispatchCommand, ServiceCommandsAnswerNullOffline) {
    CommandHarness h;
    for (const char* name : {"player_stats", "duo_state", "duo_invite", "duo_leave"}) {
        const auto answer = h.call(name, {{"anything", 1}});
        ASSERT_TRUE(answer) << name << ": " << answer.error();
        EXPECT_TRUE(answer->is_null()) << name;
    }
}

TEST(DispatchCommand, LoginCallClearsAStaleCancelBeforeItsTaskStarts) {
    CommandHarness h;
    ASSERT_TRUE(h.call("cancel_login"));
    ASSERT_TRUE(h.state->login_cancel.load());
    const auto id = h.dispatch("login", {{"onEvent", {{"__channel", 1}}}});
    ASSERT_TRUE(id);
    EXPECT_FALSE(h.state->login_cancel.load()) << "cleared at dispatch, before the task runs";
    // A cancel sent right after the call, wherever the task is by then, is the sign-in's to see.
    ASSERT_TRUE(h.call("cancel_login"));
    EXPECT_EQ(h.app.wait_answer(*id), Answer(std::unexpected("loginCancelled")));
    // While a sign-in runs, a second login call (refused as busy) leaves that sign-in's cancel alone.
    h.state->login_running.store(true);
    h.state->login_cancel.store(true);
    ASSERT_TRUE(h.dispatch("login", {{"onEvent", {{"__channel", 2}}}}));
    EXPECT_TRUE(h.state->login_cancel.load());
    h.state->login_running.store(false);
}

// Past the runtime's cap of tasks in flight (here 512 file dialogs left open), a further async
// command is refused at once with a text that says why, instead of waiting out of sight for a
// thread; synchronous ones answer as ever, and once the dialogs close, async ones run again.
TEST(DispatchCommand, PastTheCapOfTasksInFlightACommandIsRefusedAtOnce) {
    CommandHarness h;
    h.app.set_dialog_answer(std::nullopt);
    h.app.hold_dialogs();
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < ElasticPool::kMaxThreads; ++i) held.push_back(h.dispatch("pick_iso").value());
    ASSERT_TRUE(h.app.wait_open_dialogs(held.size(), std::chrono::seconds(60)))
        << h.app.dialog_requests().size() << " of " << held.size() << " dialogs opened";

    const auto refused = h.call("check_update");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many tasks in flight (512): try again when some have finished");
    EXPECT_TRUE(h.call("get_state"));

    h.app.release_dialogs();
    for (const std::uint64_t id : held) EXPECT_EQ(h.app.wait_answer(id, std::chrono::seconds(60)), Answer(Json(nullptr)));
    // The threads are free again; a task gets one (retried while the last ones finish).
    Answer again = std::unexpected(std::string("not tried"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        again = h.call("player_stats");
    } while (!again && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->is_null());
}

// Threads of this process named `name`.
std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

constexpr const char* kThreadLimitRole = "GLISSO_TEST_THREAD_LIMIT_CHILD";
// The child's exit code when the system lets no thread refuse new threads.
constexpr int kCannotGiveUpTheUserId = 77;

// The child's part: with every new thread refused, commands that each hold a runtime thread are
// sent until the pool needs a new thread and the system refuses it.
void run_under_a_thread_limit() {
    CommandHarness h;
    h.app.set_dialog_answer(std::nullopt);
    h.app.hold_dialogs();
    ASSERT_TRUE(h.call("player_stats"));  // the runtime is up
    // The system refuses every new thread of the thread that dispatches, as it does at the user's
    // process limit (EAGAIN). The room the launcher keeps for its web engine is there, so the look
    // before pick_iso lets it by, and it is the pool's own start of a thread that is refused, as
    // when the tasks in use rise between that look and the start.
    std::vector<std::uint64_t> held;
    std::optional<std::string> refusal;
    std::uint64_t refused_id = 0;
    std::thread([&] {
        if (!testing_support::refuse_new_tasks_on_this_thread(EAGAIN)) {
            std::fprintf(stderr, "cannot refuse new threads here: %s\n", std::strerror(errno));
            std::_Exit(kCannotGiveUpTheUserId);
        }
        const std::size_t runtime_threads = async_runtime().threads();
        for (std::size_t i = 0; i < runtime_threads + 16 && !refusal; ++i) {
            const std::uint64_t id = h.dispatch("pick_iso").value();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!h.answered(id) && h.app.dialog_requests().size() <= held.size() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(h.answered(id) || h.app.dialog_requests().size() > held.size())
                << "neither a dialog nor an answer for call " << i;
            if (h.answered(id)) {
                auto answer = h.app.wait_answer(id);
                ASSERT_TRUE(answer && !*answer) << "only a refusal answers while dialogs are held";
                refusal = answer->error();
                refused_id = id;
            } else {
                held.push_back(id);
            }
        }
    }).join();
    ASSERT_TRUE(refusal) << "the system never refused a thread";
    EXPECT_EQ(*refusal, "cannot start a thread: Resource temporarily unavailable (os error 11)");
    // Worded by the page as the shortage it is.
    for (const auto& d : h.app.deliveries())
        if (d.call_id == refused_id && d.kind == shell::HeadlessApp::Delivery::Kind::Reject)
            EXPECT_EQ(d.cause, "systemLimit");
    // The pool counts exactly the threads that run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_named("launcher-async") != async_runtime().threads() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(async_runtime().threads(), threads_named("launcher-async"));

    // The launcher goes on: the held commands answer, and new ones run.
    h.app.release_dialogs();
    for (const std::uint64_t id : held) EXPECT_EQ(h.app.wait_answer(id), Answer(Json(nullptr)));
    const auto after = h.call("player_stats");
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->is_null());
}

// A command whose worker thread the system refuses fails with that text; the launcher goes on.
// The limit is set in a child (this test binary run again), never in the test process itself.
TEST(DispatchCommand, ACommandWhoseThreadIsRefusedFailsAndTheLauncherGoesOn) {
    if (std::getenv(kThreadLimitRole)) {
        run_under_a_thread_limit();
        return;
    }
    const int status = testing_support::run_this_test_in_a_child(kThreadLimitRole, "1");
    ASSERT_NE(status, -1) << "the child could not be started";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kCannotGiveUpTheUserId)
        GTEST_SKIP() << "skipped: this system lets no thread refuse new threads (no seccomp filter)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are in its output above";
}

}  // namespace
}  // namespace launcher
