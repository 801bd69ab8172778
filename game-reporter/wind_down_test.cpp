// The wind-down's limits: one deadline for every request after shutdown begins, and no second
// wait on a peer that stalled.

#include "game-reporter/wind_down.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace game_reporter {
namespace {

using namespace std::chrono_literals;
using Peer = WindDown::Peer;

// The deadline is 10 s and the request limit 60 s, so right after `begin()` each peer's limit is
// the time left: above zero and at most 10 s.
TEST(WindDown, RequestsAfterShutdownBeginsShareOneDeadline) {
    WindDown w(60s, 10s);
    EXPECT_EQ(w.request_limit(), 60s) << "before shutdown every request has the request limit";
    w.timed_out(Peer::Service);
    EXPECT_EQ(w.request_limit(), 60s) << "a time-out before shutdown says nothing about the wind-down";

    w.begin();
    for (const Peer peer : {Peer::Service, Peer::Storage}) {
        const auto limit = w.request_limit(peer);
        EXPECT_LE(limit, 10s) << "no request runs past the deadline";
        EXPECT_GT(limit, 0ms);
    }

    // Sleeping 100 ms past a 50 ms wind-down leaves both peers at zero, with the deadline's
    // refusal text because neither stalled.
    WindDown over(60s, 50ms);
    over.begin();
    std::this_thread::sleep_for(100ms);
    for (const Peer peer : {Peer::Service, Peer::Storage}) {
        EXPECT_EQ(over.request_limit(peer), 0ms);
        EXPECT_STREQ(over.refusal(peer), kWindDownOver);
    }
}

// The 600 s deadline exceeds the 60 s request limit, so a peer that has not stalled still gets the
// whole request limit.
TEST(WindDown, APeerThatTimedOutIsNotWaitedForAgain) {
    WindDown w(60s, 600s);
    w.begin();
    w.timed_out(Peer::Storage);
    EXPECT_EQ(w.request_limit(Peer::Storage), 0ms);
    EXPECT_STREQ(w.refusal(Peer::Storage), kPeerStalled);
    EXPECT_EQ(w.request_limit(Peer::Service), 60s) << "the other peer is another host";
    w.timed_out(Peer::Service);
    EXPECT_EQ(w.request_limit(Peer::Service), 0ms);
}

// The 600 s pause must end within the 60 s wait, which only `begin()` waking it can explain.
TEST(WindDown, BeginEndsAPause) {
    WindDown w(60s, 600s);
    auto paused = std::async(std::launch::async, [&] { w.pause(600s); });
    w.begin();
    EXPECT_EQ(paused.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace game_reporter
