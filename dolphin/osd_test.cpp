// On-screen messages: the set-once function, the colour and duration numbers, texts that cannot
// be shown, and messages from several threads at once.

#include "dolphin/osd.h"

#include <gtest/gtest.h>

#include <thread>

#include "dolphin/logger.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace {

using dolphin_integrations::add_osd_message;
using dolphin_integrations::OsdColor;
using dolphin_integrations::OsdDuration;

// Each named colour and duration becomes its fixed number. Custom values pass through unchanged, a
// duration of 0 included.
TEST(Osd, ColoursAndDurationsBecomeTheirNumbers) {
    struct Case {
        OsdColor color;
        OsdDuration duration;
    };
    const auto run = fakehost::run_in_child([] {
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
        for (const Case& c : {Case{OsdColor::Cyan, OsdDuration::Short}, Case{OsdColor::Green, OsdDuration::Normal},
                              Case{OsdColor::Red, OsdDuration::VeryLong},
                              Case{OsdColor::Yellow, OsdDuration::custom(20000)},
                              Case{OsdColor::custom(0x12345678), OsdDuration::custom(0)}})
            add_osd_message(c.color, c.duration, "text");
        // An empty text is not filtered: it arrives as "" with Red's and Normal's numbers.
        add_osd_message(OsdColor::Red, OsdDuration::Normal, "");
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> expected{
        {"text", 0xFF00FFFF, 2000},  {"text", 0xFF00FF00, 5000}, {"text", 0xFFFF0000, 10000},
        {"text", 0xFFFFFF30, 20000}, {"text", 0x12345678, 0},    {"", 0xFFFF0000, 5000}};
    ASSERT_EQ(run.osds.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(run.osds[i].text, std::get<0>(expected[i]));
        EXPECT_EQ(run.osds[i].argb, std::get<1>(expected[i]));
        EXPECT_EQ(run.osds[i].duration_ms, std::get<2>(expected[i]));
    }
}

// With no function stored, both texts are dropped. Even the NUL text logs nothing, although an
// enabled fallback container is there to receive it.
TEST(Osd, BeforeAFunctionIsStoredNothingIsShownOrLogged) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 9, 1, 4);
        add_osd_message(OsdColor::Red, OsdDuration::Normal, "early");
        add_osd_message(OsdColor::Red, OsdDuration::Normal, std::string("nul\0inside", 10));
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(run.osds.empty());
    EXPECT_TRUE(run.logs.empty());
}

TEST(Osd, TheFirstFunctionStaysForTheProcess) {
    const auto run = fakehost::run_in_child([] {
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
        // The second function is ignored; the message must reach the first receiver.
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_second);
        add_osd_message(OsdColor::Green, OsdDuration::Short, "hello");
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.osds.size(), 1U);
    EXPECT_EQ(run.osds[0].receiver, fakehost::Receiver::First);
}

// The NUL at index 3 of "abc\0def" stops the message. The ERROR event arrives with host level 2,
// and its line names osd.cpp as its file.
TEST(Osd, TextWithANulIsLoggedNotShown) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        // Registered with log type 8 so that a log type of 9 shows the event went to the fallback
        // and not here.
        dolphin_logger::register_container("GLISSO_EXT_ONLINE", 8, 1, 4);
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 9, 1, 4);
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
        add_osd_message(OsdColor::Red, OsdDuration::Normal, std::string("abc\0def", 7));
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(run.osds.empty());
    ASSERT_EQ(run.logs.size(), 1U);
    EXPECT_EQ(run.logs[0].log_type, 9) << "dolphin_integrations has no container of its own";
    EXPECT_EQ(run.logs[0].level, 2);
    const std::string line = fakehost::without_time(run.logs[0].line);
    EXPECT_TRUE(line.starts_with("dolphin/osd.cpp:")) << line;
    EXPECT_TRUE(line.ends_with(
        " ERROR[dolphin_integrations]: message=Unable to allocate OSD String, not rendering error=NulError { position: 3 } \n"))
        << line;
}

// Eight threads send 50 messages each. The custom colour carries the thread index and the duration
// the message index, so the checks can tell each thread's messages apart and see their order.
TEST(Osd, MessagesFromSeveralThreadsAllArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    const auto run = fakehost::run_in_child([] {
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const std::string name = "osd" + std::to_string(t);
                // Naming each thread lets the check below confirm that the function ran on the
                // sending thread.
                pthread_setname_np(pthread_self(), name.c_str());
                for (int i = 0; i < kEach; ++i)
                    add_osd_message(OsdColor::custom(static_cast<std::uint32_t>(t)), OsdDuration::custom(static_cast<std::uint32_t>(i)),
                                    name + " message " + std::to_string(i));
            });
        for (auto& t : threads) t.join();
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.osds.size(), static_cast<std::size_t>(kThreads * kEach));
    // next[t] is the index expected next from thread t. Threads may interleave, but each thread's
    // own messages must arrive in the order 0 to 49.
    std::vector<int> next(kThreads, 0);
    for (const auto& r : run.osds) {
        // The colour was set to the thread index, 0 to 7. The ASSERT_LT keeps next[t] within the
        // vector.
        const int t = static_cast<int>(r.argb);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(r.thread, "osd" + std::to_string(t)) << "shown on the thread that asked";
        EXPECT_EQ(r.duration_ms, static_cast<std::uint32_t>(next[t]));
        EXPECT_EQ(r.text, "osd" + std::to_string(t) + " message " + std::to_string(next[t]));
        ++next[t];
    }
}

}  // namespace
