// The shell with the real WebKitGTK under X (Xvfb in CI): page calls, channels, events,
// refusals, the page's security policy, navigation, and the real window.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/shell/app.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/gui_leak_suppressions.h"
#include "testing/shell/test_window.h"
#include "testing/shell/loopback_server.h"
#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace shell {
namespace {

using testing_shell::DirAssets;

constexpr const char* test_policy =
    "default-src 'self'; connect-src 'self' ipc: korvel://localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

// Each test gets its own App on a private display and its own data folder; TearDown destroys both,
// so no test sees another's windows or storage.
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_shell::use_private_display());
        // For example, process 4242 running CallRoundTripCarriesJsonBothWays gets
        // <temp>/shell-itest-4242-CallRoundTripCarriesJsonBothWays, so parallel processes and
        // tests never share a folder.
        data_dir_ = std::filesystem::temp_directory_path() /
                    ("shell-itest-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        start_app();
    }

    // Called from SetUp and again by LocalStorageOutlivesTheApplication with the same data_dir_. A
    // failed ASSERT here returns from this helper only, and the test's later steps then run with
    // whatever app_ holds.
    void start_app() {
        Context context;
        context.product_name = "Shell test";
        context.version = "0.0.1";
        context.identifier = "shell.test";
        context.windows = {testing_shell::launcher_shaped_window("shell test")};
        context.content_security_policy = test_policy;
        // The five names that handle() knows, so that the page may call them.
        context.capability.app_commands = {"echo", "stream", "emit", "silent", "outside"};
        // Only these four window commands are allowed; window:set_size and window:set_title are
        // refused in CommandsOutsideTheCapabilityAreRefused.
        context.capability.shell_commands = {"window:minimize", "window:toggle_maximize", "window:close",
                                             "window:start_dragging"};
        context.assets = std::make_shared<DirAssets>(testing_shell::pages_dir());
        context.data_dir = data_dir_;

        Builder builder;
        // The three plugins are registered, yet none of their commands is in the capability, so
        // the refusal test gets the capability's text for them rather than "not found".
        builder.plugin(dialog_plugin()).plugin(opener_plugin()).plugin(updater_plugin());
        // The hook only records that it ran, which CallRoundTripCarriesJsonBothWays checks.
        builder.setup([this](const AppHandle&) -> std::expected<void, std::string> {
            setup_ran_ = true;
            return {};
        });
        builder.invoke_handler([this](Invoke& invoke) { return handle(invoke); });
        auto app = builder.build(std::move(context));
        ASSERT_TRUE(app) << app.error();
        // App comes out of the builder by value, so it is moved into the optional; reset() in
        // TearDown or in a test destroys it.
        app_.emplace(std::move(*app));
        app_->start();
        ASSERT_TRUE(wait_for_page());
    }

    void TearDown() override {
        // The app goes first, so the web view is gone before its data folder is removed; the
        // error_code overload keeps a failed removal from throwing.
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_dir_, ec);
    }

    // The test page has loaded its bridge.
    bool wait_for_page() {
        // Up to 100 tries, each an evaluation of at most 2 s and a 50 ms pump. A failed evaluation
        // (no page yet, a timeout) counts as not loaded.
        for (int i = 0; i < 100; ++i) {
            auto loaded = app_->evaluate("main", "return window.bridgeLoaded === true;", std::chrono::seconds(2));
            if (loaded && *loaded == "true") return true;
            // The predicate never holds, so this runs the event loop for the whole 50 ms and lets
            // the page go on loading.
            app_->pump_until([] { return false; }, std::chrono::milliseconds(50));
        }
        return false;
    }

    // Gives the script's value as JSON text, e.g. the string x as "\"x\"". The "error: " text is
    // never valid JSON, so it never matches an expected JSON value.
    std::string eval(const std::string& body) {
        auto value = app_->evaluate("main", body);
        return value ? *value : "error: " + value.error();
    }

    // The value as JSON, key order aside; a failure becomes the text "error: ...".
    nlohmann::json eval_json(const std::string& body) {
        auto value = app_->evaluate("main", body);
        if (!value) return "error: " + value.error();
        // With exceptions off, text that is not JSON parses to a discarded value, so the
        // comparison fails instead of the test throwing.
        return nlohmann::json::parse(*value, nullptr, false);
    }

    // Returns true for each name it takes over, "silent" included. Any other name returns false
    // and gets the shell's "not found" rejection.
    bool handle(Invoke& invoke) {
        const auto& cmd = invoke.command();
        if (cmd == "echo") {
            // Without "value", the json_arg failure text becomes the rejection checked in the
            // round-trip test.
            auto value = invoke.json_arg("value");
            if (!value) {
                invoke.responder().reject(value.error());
            } else {
                invoke.responder().resolve(*value);
            }
        } else if (cmd == "stream") {
            // Answered from another thread, as the launcher's async commands are.
            std::thread([invoke = std::move(invoke)]() mutable {
                auto channel = invoke.channel_arg("onEvent");
                // Without a channel argument the call is rejected; the reject's void result is
                // what the lambda returns.
                if (!channel) return invoke.responder().reject(channel.error());
                // With no "count" the loop sends nothing and the answer is 0.
                const int count = invoke.args().value("count", 0);
                // Each send queues one message, 0 to count-1. The ordering test checks that all of
                // them reach the page before resolve's answer.
                for (int i = 0; i < count; ++i) channel->send(i);
                invoke.responder().resolve(count);
            }).detach();
        } else if (cmd == "emit") {
            std::thread([invoke = std::move(invoke)]() mutable {
                // Three "tick" events with n = 0, 1, 2, sent from a thread other than the main
                // one.
                for (int i = 0; i < 3; ++i) invoke.app().emit("tick", {{"n", i}});
                invoke.responder().resolve(nullptr);
            }).detach();
        } else if (cmd == "outside") {
            // Text as a child process might print it: script-like, with bytes that are no UTF-8.
            invoke.responder().resolve(std::string("\");window.injected=1;(\"</script>\xff\xfe`${1}`"));
        } else if (cmd == "silent") {
            // Taken over but never answered: the shell answers for it.
        } else {
            // Unknown names land here, including "Echo", because the comparison is case-sensitive.
            return false;
        }
        return true;
    }

    std::optional<App> app_;
    std::filesystem::path data_dir_;
    bool setup_ran_ = false;
};

TEST_F(WebViewTest, CallRoundTripCarriesJsonBothWays) {
    EXPECT_TRUE(setup_ran_);
    EXPECT_EQ(eval_json(R"(return await testApi.invoke("echo", {value: {a: [1, "x", null, true], "ü": "日本"}});)"),
              nlohmann::json::parse(R"({"a":[1,"x",null,true],"ü":"日本"})"));
    // An echo call without "value" is rejected with the text from json_arg.
    EXPECT_EQ(eval(R"(try { await testApi.invoke("echo", {}); } catch (e) { return e; })"),
              R"("invalid args `value` for command `echo`: missing required key value")");
    // "silent" is taken over but never answered, so its Responder is destroyed without an answer
    // and the shell rejects the call.
    EXPECT_EQ(eval(R"(try { await testApi.invoke("silent"); } catch (e) { return e; })"),
              R"("the command gave no answer")");
    // Outside text arrives as data: never run, invalid bytes replaced.
    EXPECT_EQ(eval_json(R"(const v = await testApi.invoke("outside"); return [v, window.injected === undefined];)"),
              nlohmann::json::parse(R"(["\");window.injected=1;(\"</script>\ufffd\ufffd`${1}`", true])"));
}

TEST_F(WebViewTest, ThousandChannelMessagesArriveInOrderBeforeTheAnswer) {
    EXPECT_EQ(eval_json(R"(
        const got = [];
        const answer = await testApi.invoke("stream", {count: 1000, onEvent: testApi.channel(m => got.push(m))});
        return {answer, count: got.length, ordered: got.every((m, i) => m === i)};)"),
              nlohmann::json::parse(R"({"answer":1000,"count":1000,"ordered":true})"));
}

TEST_F(WebViewTest, EventsReachEveryListenerInOrder) {
    EXPECT_EQ(eval(R"(
        const first = [], second = [];
        testApi.listen("tick", p => first.push(p.n));
        testApi.listen("tick", p => second.push(p.n));
        await testApi.invoke("emit");
        return [first, second];)"),
              "[[0,1,2],[0,1,2]]");
}

TEST_F(WebViewTest, CommandsOutsideTheCapabilityAreRefused) {
    struct Case {
        std::string cmd, error;
    };
    // The first two are names handle() does not know. The others are shell or plugin commands left
    // out of the capability, so they get the capability's text.
    const std::vector<Case> cases = {
        {"nope", "command nope not found"},
        {"Echo", "command Echo not found"},
        {"window:set_size", "command window:set_size not allowed by the page's capability"},
        {"window:set_title", "command window:set_title not allowed by the page's capability"},
        {"dialog:open", "command dialog:open not allowed by the page's capability"},
        {"opener:open_url", "command opener:open_url not allowed by the page's capability"},
        {"updater:check", "command updater:check not allowed by the page's capability"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval("try { await testApi.invoke(\"" + c.cmd + "\"); return \"answered\"; } catch (e) { return e; }"),
                  "\"" + c.error + "\"")
            << c.cmd;
    }
    // An allowed shell command that returns no value answers null.
    EXPECT_EQ(eval(R"(return await testApi.invoke("window:minimize");)"), "null");
}

TEST_F(WebViewTest, PolicyBlocksInlineScriptAndOtherOrigins) {
    // The server counts connections; zero at the end shows the policy stopped the requests inside
    // the page.
    testing_shell::LoopbackServer server;
    // The navigation stays within the page's own origin, so it is allowed; inline.html carries the
    // inline script and the inline handler that must not run.
    ASSERT_EQ(eval(R"(location.href = "/inline.html"; return true;)"), "true");
    // Loading the new page replaces its bridge, so the test waits for the new address and then for
    // the bridge again.
    ASSERT_TRUE(app_->pump_until([&] { return app_->current_uri("main") == "korvel://localhost/inline.html"; },
                                 std::chrono::seconds(10)));
    ASSERT_TRUE(wait_for_page());
    EXPECT_EQ(eval("return window.inlineRan === true;"), "false");
    EXPECT_EQ(eval(R"(document.getElementById("x").click(); return window.handlerRan === true;)"), "false");
    EXPECT_EQ(eval("try { await fetch(\"" + server.url() + "\"); return \"fetched\"; } catch (e) { return \"blocked\"; }"),
              "\"blocked\"");
    EXPECT_EQ(eval(R"(
        const img = new Image();
        const loaded = await new Promise(r => { img.onload = () => r(true); img.onerror = () => r(false);
                                                img.src = ")" + server.url() + R"(x.png"; });
        return loaded;)"),
              "false");
    EXPECT_EQ(server.connections(), 0);
    // The page's own origin stays reachable.
    EXPECT_EQ(eval(R"(return (await (await fetch("/style.css")).text()).includes("#0d0f14");)"), "true");
}

TEST_F(WebViewTest, NavigationAndWindowsToOtherOriginsAreDenied) {
    testing_shell::LoopbackServer server;
    EXPECT_EQ(eval("location.href = \"" + server.url() + "\"; return true;"), "true");
    EXPECT_EQ(eval("return window.open(\"" + server.url() + "\") === null;"), "true");
    // The loop runs 1.5 s so that a navigation or window, were it allowed, would have time to
    // start.
    app_->pump_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(app_->current_uri("main"), "korvel://localhost/index.html");
    EXPECT_EQ(server.connections(), 0);
    // The bridge still answers, so the refused navigation left the page in place.
    EXPECT_EQ(eval(R"(return await testApi.invoke("echo", {value: "still here"});)"), "\"still here\"");
}

TEST_F(WebViewTest, WindowOpensCentredFramelessWithItsSizes) {
    // The native id exists only once the window has been realised.
    ASSERT_TRUE(app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, std::chrono::seconds(5)));
    const auto id = std::to_string(*app_->native_window_id("main"));
    auto geometry = testing_shell::window_geometry(*app_->native_window_id("main"));
    auto screen = testing_shell::screen_geometry();
    ASSERT_TRUE(geometry && screen);
    EXPECT_EQ(geometry->width, 960);
    EXPECT_EQ(geometry->height, 780);
    // Centring is checked only when the window fits; on a 1280 x 1024 screen, for example, it is
    // at x 160, y 122, within a pixel.
    if (screen->width >= 960 && screen->height >= 780) {
        EXPECT_NEAR(geometry->x, (screen->width - 960) / 2, 1);
        EXPECT_NEAR(geometry->y, (screen->height - 780) / 2, 1);
    }
    auto hints = testing_shell::command_output("xprop -id " + id + " WM_NORMAL_HINTS _MOTIF_WM_HINTS");
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("program specified minimum size: 760 by 560"), std::string::npos) << *hints;
    // No maximum-size hint, so the window may grow to any size.
    EXPECT_EQ(hints->find("maximum size"), std::string::npos) << *hints;
    // Motif hints: flags, functions, decorations (0: no frame, no title bar).
    EXPECT_NE(hints->find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << *hints;
}

TEST_F(WebViewTest, RightClickShowsNoMenu) {
    ASSERT_TRUE(app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, std::chrono::seconds(5)));
    const auto id = std::to_string(*app_->native_window_id("main"));
    auto visible = [&] {
        // Counts the newline-ended ids of this process's visible windows; -1 when the tool fails.
        auto ids = testing_shell::command_output("xdotool search --onlyvisible --pid " + std::to_string(::getpid()));
        return ids ? std::count(ids->begin(), ids->end(), '\n') : -1;
    };
    // A context menu would be a second visible window, so the count must stay at one after the
    // right click.
    ASSERT_EQ(visible(), 1);
    (void)testing_shell::command_output("xdotool mousemove --window " + id + " 400 400 click 3");
    app_->pump_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(visible(), 1);
}

TEST_F(WebViewTest, ScreenshotShowsThePage) {
    ASSERT_TRUE(app_->pump_until([&] { return app_->native_window_id("main").has_value(); }, std::chrono::seconds(5)));
    const auto id = std::to_string(*app_->native_window_id("main"));
    const auto shot = data_dir_ / "window.png";
    std::filesystem::create_directories(data_dir_);
    auto pixel = [&](int x, int y) {
        // ImageMagick prints the pixel's colour in hex; its first six characters are RRGGBB. A
        // failed command gives "".
        auto hex = testing_shell::command_output("convert " + shot.string() + " -format '%[hex:p{" + std::to_string(x) +
                                                 "," + std::to_string(y) + "}]' info:");
        return hex ? hex->substr(0, 6) : "";
    };
    // Until the page has painted; the event loop runs between the looks.
    bool painted = false;
    // Up to 80 looks at 250 ms of event loop each. The page counts as painted when (900, 700)
    // shows the page's background colour.
    for (int i = 0; i < 80 && !painted; ++i) {
        app_->pump_until([] { return false; }, std::chrono::milliseconds(250));
        painted = testing_shell::command_output("import -window " + id + " " + shot.string()) &&
                  pixel(900, 700) == "0D0F14";
    }
    ASSERT_TRUE(painted);
    auto size = testing_shell::command_output("identify -format '%w %h' " + shot.string());
    ASSERT_TRUE(size);
    // The screenshot has the window's size, 960 by 780.
    EXPECT_EQ(*size, "960 780");
    // The top-left block is in the accent colour; the bottom right is the background.
    EXPECT_EQ(pixel(100, 100), "FF4F73");
    EXPECT_EQ(pixel(900, 700), "0D0F14");
    // When SHELL_TEST_KEEP_SCREENSHOT names a path, the screenshot is copied there and overwrites
    // any file already there.
    if (const char* keep = std::getenv("SHELL_TEST_KEEP_SCREENSHOT"))
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

TEST_F(WebViewTest, LocalStorageOutlivesTheApplication) {
    EXPECT_EQ(eval(R"(return localStorage.getItem("lang");)"), "null");
    EXPECT_EQ(eval(R"(localStorage.setItem("lang", "ja"); return localStorage.getItem("lang");)"), "\"ja\"");
    // Destroying the app ends the web view; storage must then be on disk before the second start.
    app_.reset();
    // On disk, in the data folder given to the shell, for the page's origin. WebKit's storage
    // process writes it on its own time: on a busy machine some seconds after the view is gone.
    const auto file = data_dir_ / "data/localstorage/korvel_localhost_0.localstorage";
    // Polls every 50 ms for up to 60 s, since the storage process writes late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(file));
    // A new app with the same data_dir_ must read the stored "ja" back.
    start_app();
    EXPECT_EQ(eval(R"(return localStorage.getItem("lang");)"), "\"ja\"");
}

TEST_F(WebViewTest, CloseFromThePageEndsTheWindow) {
    // The handle stays usable after the window is gone; get_window then gives nothing.
    auto handle = app_->handle();
    ASSERT_TRUE(handle.get_window("main"));
    (void)app_->evaluate("main", R"(testApi.invoke("window:close"); return 1;)");
    EXPECT_TRUE(app_->pump_until([&] { return !handle.get_window("main"); }, std::chrono::seconds(5)));
}

// A wait of the tests ends at its bound even while the event loop never runs out of sources of a
// higher priority than its own (a view kept busy, say), and so does a page call, whose answer
// such a loop never gets to: the bound is the clock's, not a timer source's.
TEST_F(WebViewTest, WaitsEndAtTheirBoundWhileTheLoopIsKeptBusy) {
    using namespace std::chrono;
    // Always ready at a priority above the default, for a minute at most.
    struct Busy {
        steady_clock::time_point until;
    } busy{steady_clock::now() + minutes(1)};
    // An idle source at G_PRIORITY_HIGH is always ready, so default-priority sources never run
    // until its callback returns G_SOURCE_REMOVE after the minute.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            return steady_clock::now() < static_cast<Busy*>(data)->until ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &busy, nullptr);
    g_source_attach(source, nullptr);

    const auto start = steady_clock::now();
    // The predicate never holds, so pump_until must return false at its 200 ms bound even though
    // the loop never idles.
    EXPECT_FALSE(app_->pump_until([] { return false; }, milliseconds(200)));
    const auto pumped = steady_clock::now() - start;
    // The page's answer cannot come while the busy source runs, so evaluate should end with its
    // timeout error.
    const auto answer = app_->evaluate("main", "return 1;", milliseconds(200));
    const auto answered = steady_clock::now() - start;
    // Destroying the source detaches it from the main context; the unref drops this test's own
    // reference.
    g_source_destroy(source);
    g_source_unref(source);
    // Far above 200 ms on a loaded machine, far below the minute the busy loop lasts.
    EXPECT_LT(pumped, seconds(20));
    EXPECT_LT(answered, seconds(40));
    // The streamed value is printed only when an answer did come, which is exactly when the
    // expectation fails.
    EXPECT_FALSE(answer) << *answer;
    // A fresh evaluation with its own outcome; the late answer to the earlier one lands in that
    // call's shared outcome, not in this one.
    EXPECT_EQ(eval("return 2;"), "2");  // the page answers once the loop is free again
}

}  // namespace
}  // namespace shell
