#include "launcher/src/commands/busy.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/src/app/app_state.h"

namespace launcher {
namespace {

std::unique_ptr<AppState> make_state() {
    auto client = HttpClient::create({});
    if (!client) std::abort();
    return std::make_unique<AppState>("/nonexistent", std::nullopt, std::move(*client), Settings{});
}

TEST(AcquireBusy, SecondClaimIsBusyUntilTheFirstGuardGoes) {
    std::atomic<bool> flag{false};
    {
        auto first = acquire_busy(flag);
        ASSERT_TRUE(first);
        EXPECT_TRUE(flag.load());
        const auto second = acquire_busy(flag);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "busy");
        EXPECT_TRUE(flag.load()) << "a refused claim leaves the holder's flag alone";
        auto moved = std::move(*first);  // a guard handed to another owner still holds the flag
        EXPECT_TRUE(flag.load());
    }
    EXPECT_FALSE(flag.load());
    auto again = acquire_busy(flag);
    ASSERT_TRUE(again);
    again->release();
    EXPECT_FALSE(flag.load());
    flag.store(true);  // someone else took it: a released guard must not clear it again
    again->release();
    EXPECT_TRUE(flag.load());
}

TEST(AcquireBusy, InstallAndEmulatorRunRefuseEachOther) {
    auto state = make_state();
    struct Case {
        bool install_held, dolphin_held;
        const char* install_answer;  // "" when the claim succeeds
        const char* run_answer;
    };
    const Case cases[] = {
        {false, false, "", ""},
        {true, false, "busy", "installing"},
        {false, true, "dolphinRunning", "dolphinRunning"},
        {true, true, "busy", "dolphinRunning"},
    };
    for (const Case& c : cases) {
        for (bool install_side : {true, false}) {
            state->install_running.store(c.install_held);
            state->dolphin_running.store(c.dolphin_held);
            auto claim = install_side ? acquire_install(*state) : acquire_dolphin_run(*state);
            const std::string expected = install_side ? c.install_answer : c.run_answer;
            EXPECT_EQ(claim ? std::string() : claim.error(), expected);
            claim = std::unexpected(std::string("dropped"));
            // A refused claim leaves both flags as they were.
            EXPECT_EQ(state->install_running.load(), c.install_held);
            EXPECT_EQ(state->dolphin_running.load(), c.dolphin_held);
        }
    }
}

// An installation and a launch claimed from two threads at once: whatever the interleaving, the
// two never both hold their flags, and each still gets through when the other is idle.
TEST(AcquireBusy, InstallAndLaunchNeverOverlapUnderContention) {
    auto state = make_state();
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> go{false};
    auto contender = [&](bool install_side, int& wins) {
        while (!go.load()) {
        }
        for (int i = 0; i < 100000; ++i) {
            auto claim = install_side ? acquire_install(*state) : acquire_dolphin_run(*state);
            if (!claim) continue;
            ++wins;
            if (inside.fetch_add(1) != 0) overlap.store(true);
            inside.fetch_sub(1);
        }
    };
    int install_wins = 0, launch_wins = 0;
    std::jthread installer(contender, true, std::ref(install_wins));
    std::jthread launcher(contender, false, std::ref(launch_wins));
    go.store(true);
    installer.join();
    launcher.join();
    EXPECT_FALSE(overlap.load());
    // Which side gets through while both keep claiming is up to the scheduler (one may starve the
    // other for the whole run); together they make progress, and each passes once the other idles.
    EXPECT_GT(install_wins + launch_wins, 0);
    EXPECT_FALSE(state->install_running.load());
    EXPECT_FALSE(state->dolphin_running.load());
    EXPECT_TRUE(acquire_install(*state).has_value());
    EXPECT_TRUE(acquire_dolphin_run(*state).has_value());
}

}  // namespace
}  // namespace launcher
