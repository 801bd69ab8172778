// The user-file watcher with a short pause between attempts: one thread at most, logout stopping
// it, listening again, the last copy of the manager joining it, and a thread that ended by a fatal
// error reported when it is joined.

#include "user/user_json_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/fatal.h"
#include "testing/fakehost/child_process.h"
#include "user/test_support.h"
#include "user/user_manager.h"

namespace user {
namespace {

using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;
using test::eventually;
using test::lines_starting;
using test::user_json;
using test::write_text;

constexpr std::chrono::milliseconds kInterval{20};

// The OS keeps the first 15 bytes of "GlissoUserJSONWatcherThread".
std::size_t watcher_threads() {
    const auto names = fakehost::thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "GlissoUserJSONW"));
}

class WatcherTest : public test::ServiceSuite {
protected:
    // Every user-info request fails: the login counts all the same.
    static void SetUpTestSuite() { start_service(nlohmann::json::object()); }
    UserManager manager() const {
        UserManagerOptions options;
        options.watch_interval = kInterval;
        return UserManager(fake_->client(), dir_.path(), "3.1.0", std::move(options));
    }
    [[nodiscard]] std::string user_file() const { return dir_.path() + "/user.json"; }
};

TEST_F(WatcherTest, LogoutStopsTheWatcherAndListeningAgainStartsANewOne) {
    const auto m = manager();
    m.watch_for_login();
    m.watch_for_login();  // one is watching: nothing happens
    EXPECT_TRUE(m.keep_watching());
    ASSERT_TRUE(eventually([] { return watcher_threads() == 1; }));
    std::this_thread::sleep_for(kInterval * 3);
    EXPECT_EQ(watcher_threads(), 1U);

    m.logout();
    EXPECT_FALSE(m.keep_watching());
    ASSERT_TRUE(eventually([] { return watcher_threads() == 0; }, std::chrono::seconds(6)))
        << "the thread ends within one attempt and one pause";
    write_text(user_file(), user_json("after-logout"));
    std::this_thread::sleep_for(kInterval * 5);
    EXPECT_FALSE(m.is_logged_in()) << "nobody watches after a logout";

    m.watch_for_login();
    ASSERT_TRUE(eventually([&] { return m.is_logged_in(); }));
    ASSERT_TRUE(eventually([] { return watcher_threads() == 0; })) << "a login ends the watching";
    EXPECT_TRUE(m.keep_watching()) << "the flag stays set after a login";
    m.watch_for_login();
    EXPECT_EQ(watcher_threads(), 0U) << "a watcher that logged in is not started again until a logout";
}

TEST_F(WatcherTest, AMalformedFileIsRetriedUntilItIsFixed) {
    write_text(user_file(), R"({"uid":"u","playKey":"pk-secret-0001")");
    const auto m = manager();
    const LogWatch log;
    m.watch_for_login();
    ASSERT_TRUE(eventually([&] { return lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to parse user.json").size() >= 3; }));
    EXPECT_FALSE(m.is_logged_in());
    write_text(user_file(), user_json("fixed"));
    ASSERT_TRUE(eventually([&] { return m.is_logged_in(); }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pk-secret"), std::string::npos) << line;
}

TEST_F(WatcherTest, TheLastCopyOfTheManagerJoinsTheWatcher) {
    {
        const auto m = manager();
        const UserManager copy = m;
        m.watch_for_login();
        ASSERT_TRUE(eventually([] { return watcher_threads() == 1; }));
        {
            const UserManager last = copy;
        }
        EXPECT_EQ(watcher_threads(), 1U) << "other copies remain";
    }
    EXPECT_EQ(watcher_threads(), 0U) << "joined when the last copy went";
}

TEST_F(WatcherTest, AWatcherEndedByAFatalErrorIsReportedWhenJoined) {
    common::set_fatal_mode(common::FatalMode::Unwind);  // as the library runs: a fatal error ends its thread only
    const LogWatch log;
    {
        const auto m = manager();
        // A reader that fails inside the user lock poisons it; the watcher's next attempt meets it.
        EXPECT_THROW((void)m.get([](const UserInfo&) -> int { throw std::runtime_error("reader failed"); }),
                     std::runtime_error);
        m.watch_for_login();
        ASSERT_TRUE(eventually([] { return watcher_threads() == 0; }));
    }
    const auto errors = lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=user.json background thread join failure error=");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("Unable to lock user in attempt_login"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace user
