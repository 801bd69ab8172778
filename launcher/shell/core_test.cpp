// The GTK-free shell: answers, channels, events, argument decoding and the page's call path.

#include <thread>

#include <gtest/gtest.h>

#include "launcher/shell/core.h"
#include "launcher/shell/headless.h"

namespace shell {
namespace {

using Kind = HeadlessApp::Delivery::Kind;

// Each responder keeps only its first answer: later resolve or reject calls on the same call are
// ignored, a call dropped unanswered rejects with a fixed text, and a moved-from call sends
// nothing when it is destroyed.
TEST(Responder, AnswersExactlyOnce) {
    HeadlessApp app;
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    {
        auto inv = app.make_invoke("get_state", Json::object(), &a);
        inv.responder().resolve(1);
        inv.responder().reject("late");
        inv.responder().resolve(2);
    }
    {
        auto inv = app.make_invoke("get_state", Json::object(), &b);
        inv.responder().reject("first");
        inv.responder().resolve(3);
    }
    { auto inv = app.make_invoke("get_state", Json::object(), &c); }  // dropped unanswered
    {
        auto inv = app.make_invoke("get_state", Json::object(), &d);
        Invoke moved = std::move(inv);  // the moved-from call must not answer
        moved.responder().resolve("moved");
    }
    EXPECT_EQ(app.wait_answer(a), (std::expected<Json, std::string>(Json(1))));
    EXPECT_EQ(app.wait_answer(b), (std::expected<Json, std::string>(std::unexpected("first"))));
    EXPECT_EQ(app.wait_answer(c),
              (std::expected<Json, std::string>(std::unexpected("the command gave no answer"))));
    EXPECT_EQ(app.wait_answer(d), (std::expected<Json, std::string>(Json("moved"))));
    // Four calls give four deliveries: the ignored later answers and the moved-from Invoke add
    // none.
    EXPECT_EQ(app.deliveries().size(), 4u);
}

// Four threads each send 1000 numbered messages on their own channel and then resolve their own
// call; for each channel the messages must arrive as 0..999 in order, with none after that call's
// resolve.
TEST(Channel, MessagesFromManyThreadsKeepEachSendersOrderAndPrecedeTheAnswer) {
    HeadlessApp app;
    constexpr int threads = 4, per_thread = 1000;
    std::vector<std::uint64_t> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Channel t+10 is paired with call ids[t], so the check below can match each channel to
        // its own answer.
        auto inv = app.make_invoke("install", {{"onEvent", {{"__channel", t + 10}}}}, &ids[t]);
        // The Invoke moves into the thread so that thread owns the answer; a failed ASSERT here
        // ends only the lambda, not the test.
        workers.emplace_back([inv = std::move(inv), t]() mutable {
            auto channel = inv.channel_arg("onEvent");
            ASSERT_TRUE(channel);
            for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(channel->send({{"n", i}}));
            inv.responder().resolve(t);
        });
    }
    for (auto& w : workers) w.join();
    auto all = app.deliveries();
    for (int t = 0; t < threads; ++t) {
        // next must reach per_thread, with each message equal to its position, so no message is
        // lost, repeated or reordered.
        int next = 0;
        bool answered = false;
        for (const auto& d : all) {
            if (d.kind == Kind::Channel && d.channel == static_cast<std::uint32_t>(t + 10)) {
                EXPECT_FALSE(answered) << "channel message after the answer";
                EXPECT_EQ(d.payload.at("n"), next++);
            } else if (d.kind == Kind::Resolve && d.call_id == ids[t]) {
                answered = true;
            }
        }
        EXPECT_EQ(next, per_thread);
        EXPECT_TRUE(answered);
    }
}

TEST(Events, ArriveInEmitOrderAndSendingToAGoneWindowFails) {
    HeadlessApp app;
    auto handle = app.handle();
    // Odd i gives "practice-status" and even i gives "dolphin-running"; the payload is i itself,
    // so the order can be checked one by one.
    for (int i = 0; i < 100; ++i) handle.emit(i % 2 ? "practice-status" : "dolphin-running", i);
    auto events = app.events();
    ASSERT_EQ(events.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(events[i].first, i % 2 ? "practice-status" : "dolphin-running");
        EXPECT_EQ(events[i].second, i);
    }
    auto inv = app.make_invoke("login", {{"onEvent", {{"__channel", 1}}}});
    auto channel = inv.channel_arg("onEvent");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(handle.get_window("main"));
    // Removing the window also closes the page that the channel was made for, so a send on it must
    // now fail.
    app.remove_window("main");
    EXPECT_FALSE(handle.get_window("main"));
    EXPECT_FALSE(channel->send("lost"));
}

// Decodes key "path" as a string, JSON or channel; every rejection names both the key and the
// command "cmd".
TEST(Invoke, DecodesArgumentsOrNamesKeyAndCommand) {
    HeadlessApp app;
    struct Case {
        Json args;
        std::string kind;  // string, json, channel
        std::string expect;  // the value's dump, or the rejection text
    };
    // Channel ids must fit 32 bits: -1 and 4294967296 (2^32) are both rejected as "object", as a
    // plain string is rejected as "string".
    const std::vector<Case> cases = {
        {{{"path", "/x"}}, "string", "\"/x\""},
        {{{"path", ""}}, "string", "\"\""},
        {Json::object(), "string", "invalid args `path` for command `cmd`: missing required key path"},
        {{{"path", 5}}, "string", "invalid args `path` for command `cmd`: invalid type: number `5`, expected a string"},
        {{{"path", nullptr}}, "string", "invalid args `path` for command `cmd`: invalid type: null, expected a string"},
        {{{"path", true}}, "string", "invalid args `path` for command `cmd`: invalid type: boolean `true`, expected a string"},
        {{{"path", {1}}}, "json", "[1]"},
        {{{"path", nullptr}}, "json", "null"},
        {Json::object(), "json", "invalid args `path` for command `cmd`: missing required key path"},
        {{{"path", {{"__channel", 7}}}}, "channel", "7"},
        {{{"path", {{"__channel", -1}}}}, "channel", "invalid args `path` for command `cmd`: invalid type: object, expected a channel"},
        {{{"path", {{"__channel", 4294967296u}}}}, "channel", "invalid args `path` for command `cmd`: invalid type: object, expected a channel"},
        {{{"path", "x"}}, "channel", "invalid args `path` for command `cmd`: invalid type: string, expected a channel"},
    };
    for (const auto& c : cases) {
        auto inv = app.make_invoke("cmd", c.args);
        std::string got;
        if (c.kind == "string") {
            auto v = inv.string_arg("path");
            got = v ? Json(*v).dump() : v.error();
        } else if (c.kind == "json") {
            auto v = inv.json_arg("path");
            got = v ? v->dump() : v.error();
        } else {
            auto v = inv.channel_arg("path");
            got = v ? std::to_string(v->id()) : v.error();
        }
        EXPECT_EQ(got, c.expect) << c.args.dump() << " as " << c.kind;
        // Every case is answered, so no call reaches its destructor unanswered and adds a
        // rejection of its own.
        inv.responder().resolve(nullptr);
    }
}

// manage keeps the first value given for each type and ignores later ones; state<T> for a type
// never managed ends the process with "state not managed".
TEST(StateStore, KeepsOneValuePerType) {
    HeadlessApp app;
    auto handle = app.handle();
    handle.manage(std::make_unique<int>(5));
    handle.manage(std::make_unique<int>(6));  // the first value stays
    handle.manage(std::make_unique<std::string>("s"));
    EXPECT_EQ(handle.state<int>(), 5);
    EXPECT_EQ(handle.state<std::string>(), "s");
    EXPECT_DEATH((void)handle.state<double>(), "state not managed");
}

}  // namespace
}  // namespace shell
