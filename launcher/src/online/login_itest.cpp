// The browser sign-in against the loopback HTTPS fake of the service: the whole flow in headless
// Chromium, and the failure paths with the callback driven by a socket.
#include "launcher/src/online/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "common/write_atomic.h"
#include "launcher/shell/headless.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/app/log.h"
#include "launcher/src/online/online_test_support.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/online/fake_service_client.h"
#include "testing/fake-service/fake_service.h"

namespace launcher::online {
namespace {

using testing::client_for;

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The parts of a sign-in page address, when it has exactly the expected form.
struct Address {
    // The port stays text here; callers turn it into a number with std::stoi before connecting.
    std::string port, state, challenge;
};
// Accepts only base + "/auth/launcher?port=P&state=S&code_challenge=C" with the markers in that
// order. P must be one to five decimal digits, and S and C must each be exactly 43 base64url
// characters. Any other shape gives nullopt, including the empty string that opened() returns when
// no address appeared.
std::optional<Address> parse_address(std::string_view url, std::string_view base) {
    auto digits = [](std::string_view s) { return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == s.npos; };
    auto b64url = [](std::string_view s) {
        // 43 is the unpadded base64url length of 32 bytes: 32 * 8 = 256 bits, and ceil(256 / 6) =
        // 43 characters.
        return s.size() == 43 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == s.npos;
    };
    const std::string prefix = std::string(base) + "/auth/launcher?port=";
    if (!url.starts_with(prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    // The check b < a refuses an address whose challenge comes before its state, so the slicing
    // below never takes a negative length.
    const auto a = url.find("&state="), b = url.find("&code_challenge=");
    if (a == url.npos || b == url.npos || b < a) return std::nullopt;
    // 7 and 16 are the lengths of "&state=" and "&code_challenge=". The port is everything before
    // the state marker, and the challenge runs to the end of the address.
    Address out{std::string(url.substr(0, a)), std::string(url.substr(a + 7, b - a - 7)), std::string(url.substr(b + 16))};
    if (!digits(out.port) || !b64url(out.state) || !b64url(out.challenge)) return std::nullopt;
    return out;
}

// The text of a refusal, or "<done>".
std::string refusal_text(const CausedResult& result) { return result ? std::string("<done>") : result.error().text; }

// Members are built in the order they are declared, so dir, fake and app exist before state, which
// takes dir's path and a client for the fake. The user file and the log both land under the
// fixture's temporary folder.
class Login : public ::testing::Test {
protected:
    // The log goes under the temporary folder so that log_text() reads only this test's lines.
    void SetUp() override { ASSERT_TRUE(install_log(dir.path() / "logs")); }

    // Notes how many addresses were opened before, so that opened() waits for a new one, and
    // points the sign-in at the fake. The Invoke sits in a shared_ptr captured by the task, so its
    // channel (id 7, checked later with channel_messages(7)) lives as long as the sign-in does.
    std::future<CausedResult> start(LoginConfig config) {
        seen_urls = app.opened_urls().size();
        config.api_base = fake.base_url();
        auto invoke = std::make_shared<shell::Invoke>(
            app.make_invoke("login", shell::Json{{"onEvent", {{"__channel", 7}}}}));
        // Capturing this is sound because a std::async future blocks in its destructor until the
        // task ends. A discarded future, as in start({}).get(), therefore still finishes before
        // the fixture goes.
        return std::async(std::launch::async, [this, invoke, config] {
            return run_login(app.handle(), state, *invoke->channel_arg("onEvent"), config);
        });
    }

    // The address that the last started sign-in asked the browser to open (waits for it).
    std::string opened() {
        // Polls for at most 500 × 10 ms, about 5 s, and returns an empty string if no new address
        // was opened.
        for (int i = 0; i < 500; ++i) {
            if (auto urls = app.opened_urls(); urls.size() > seen_urls) return urls.back();
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // What the browser would do after the service's sign-in: GET the callback.
    std::string callback(std::uint16_t port, std::string_view query) {
        // Sends the smallest HTTP/1.1 request the listener accepts and reads until the server
        // closes. It gives an empty string if no close comes within 5 s.
        common::Fd fd = testing::connect_loopback(port);
        testing::send_all(fd.get(), "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return testing::read_until_closed(fd.get(), 5s).value_or("");
    }

    std::string log_text() { return testing::read_file(dir.path() / "logs" / "launcher.log"); }

    std::size_t seen_urls = 0;
    testing::TempDir dir;
    glisso::testing::FakeService fake;
    shell::HeadlessApp app;
    AppState state{dir.path(), std::nullopt, client_for(fake), Settings{}};
};

TEST_F(Login, TheWholeSignInInChromiumWritesTheUserFile) {
    fake.set_user_document(
        R"({"uid":"u1","displayName":"Pl\"ayer\n","connectCode":"PLYR#123","playKey":"pk-secret",)"
        R"("latestVersion":"1.0.0","chat":{"b":[1,2.5e3,{}],"a":[]},"uid":"u1","zz":"/\u00e9\u0001"})");
    // Default LoginConfig: a 250 ms poll and a 600 s deadline, far more than the browser needs.
    auto result = start({});
    const std::string url = opened();
    const auto m = parse_address(url, fake.base_url());
    ASSERT_TRUE(m) << url;
    EXPECT_EQ(*state.login_url.lock(), url);
    EXPECT_NE(m->state, m->challenge);

    // A Node script drives headless Chromium through the fake's sign-in page and prints, as JSON,
    // the final page's url, status, title and text.
    auto browser = testing::run_program(
        "/usr/bin/node", {std::string(GLISSO_SOURCE_DIR) + "/launcher/src/online/testdata/follow_sign_in.mjs", url});
    ASSERT_EQ(browser.exit_code, 0) << browser.out;
    const auto page = ordered_json::parse(browser.out);
    // The browser ended on the listener's callback carrying the same state that the address named.
    EXPECT_TRUE(page["url"].get<std::string>().starts_with("http://127.0.0.1:" + m->port + "/callback?state=" + m->state));
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["title"], "Korvel");
    EXPECT_NE(page["text"].get<std::string>().find("Logged in. You can go back to the Korvel launcher."), std::string::npos);

    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto answer = result.get();
    ASSERT_TRUE(answer) << answer.error().text;
    // The result is the profile only, with uid, displayName and connectCode in that order. The
    // play key and the other members appear only in the file.
    EXPECT_EQ(answer->dump(), R"({"uid":"u1","displayName":"Pl\"ayer\n","connectCode":"PLYR#123"})");

    const auto user_json = user_json_path(dir.path());
    EXPECT_EQ(testing::read_file(user_json),
              "{\n"
              "  \"chat\": {\n"
              "    \"a\": [],\n"
              "    \"b\": [\n"
              "      1,\n"
              "      2500.0,\n"
              "      {}\n"
              "    ]\n"
              "  },\n"
              "  \"connectCode\": \"PLYR#123\",\n"
              "  \"displayName\": \"Pl\\\"ayer\\n\",\n"
              "  \"latestVersion\": \"1.0.0\",\n"
              "  \"playKey\": \"pk-secret\",\n"
              "  \"uid\": \"u1\",\n"
              "  \"zz\": \"/\xc3\xa9\\u0001\"\n"
              "}");
    struct stat st{};
    ASSERT_EQ(::stat(user_json.c_str(), &st), 0);
    // 0600 comes from FileMode::Credential in the write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(*state.login_url.lock(), std::nullopt);
    EXPECT_FALSE(state.login_running.load());
    EXPECT_EQ(app.channel_messages(7), (std::vector<shell::Json>{shell::Json{{"kind", "waiting"}}}));
    // These window calls come after the user file was written, so they show the write succeeded.
    EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"unminimize", "set_focus"}));

    // The exchange carried the verifier whose challenge the address named (the fake checks
    // S256) and nothing else.
    const auto requests = fake.requests();
    // The token exchange is the second of the two requests the fake saw.
    ASSERT_EQ(requests.size(), 2u);
    const auto& token = requests[1];
    EXPECT_EQ(token["method"], "POST");
    EXPECT_EQ(token["path"], "/auth/launcher/token");
    EXPECT_EQ(token["headers"]["content-type"], "application/json");
    EXPECT_FALSE(token["headers"].contains("authorization"));
    const auto body = ordered_json::parse(token["body"].get<std::string>());
    // The body is compared as exact text, so it must hold code then code_verifier and no other
    // member.
    EXPECT_EQ(token["body"], ordered_json({{"code", body["code"]}, {"code_verifier", body["code_verifier"]}}).dump());

    // No secret reaches the log.
    const std::string log = log_text();
    EXPECT_NE(log.find("INFO login: started\n"), std::string::npos);
    EXPECT_NE(log.find("INFO login: PLYR#123 (u1)\n"), std::string::npos);
    for (const std::string& secret : std::vector<std::string>{body["code_verifier"].get<std::string>(), m->state,
                                                              body["code"].get<std::string>(), "pk-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(Login, ExchangeFailuresLeaveTheUserFileAlone) {
    const auto user_json = user_json_path(dir.path());
    const std::string base = fake.base_url();
    struct Case {
        std::string route;  // the token endpoint's canned answer, or empty for the built-in one
        std::string document;
        std::string expected;
    };
    // Builds a one-route JSON array that makes the fake answer the token POST with the given
    // status and body.
    auto token_route = [](int status, std::string_view body) {
        return ordered_json::array({{{"method", "POST"}, {"path", "/auth/launcher/token"}, {"status", status}, {"body", body}}}).dump();
    };
    // An empty expected text checks only that the sign-in failed, not its wording. The oversized
    // case has 55 bytes of prefix, 70000 'a's and 2 closing bytes, so 70057 bytes, over the 64 ×
    // 1024 = 65536 limit. The cut answer is 32 bytes long, so the decoder reports the position
    // just past its end.
    const Case cases[] = {
        {token_route(400, R"({"error":"invalid_grant"})"), "", "loginFailed"},
        {token_route(500, ""), "", "HTTP status 500 Internal Server Error for url (" + base + "/auth/launcher/token)"},
        {token_route(502, ""), "", "HTTP status 502 Bad Gateway for url (" + base + "/auth/launcher/token)"},
        {token_route(200, R"({"uid":"u1","playKey":"pk-secret)"), "", "error decoding response body: not valid JSON at byte 33"},
        {"", R"({"uid":"u1","displayName":"P","playKey":"pk-secret"})", "missing field `connectCode`"},
        {"", R"({"uid":"u1","displayName":"P","connectCode":5})", ""},
        // Answers the launcher could show but the emulator's library would refuse to read.
        {"", R"({"uid":"u1","displayName":"P","connectCode":"C","latestVersion":"1.0.0"})", "missing field `play_key`"},
        {"", R"({"uid":"u1","displayName":"P","display_name":"Q","connectCode":"C","playKey":"pk-secret","latestVersion":"1.0.0"})",
         "duplicate field `display_name`"},
        // Hostile answers: deep nesting (the pretty user file would be hundreds of megabytes and
        // walking it would overflow the stack), a number beyond a double, an oversized answer.
        {"", R"({"uid":"u1","displayName":"P","connectCode":"C","x":)" + std::string(20'000, '[') +
                 std::string(20'000, ']') + "}",
         "error decoding response body: nested deeper than 32 levels"},
        {"", R"({"uid":"u1","displayName":"P","connectCode":"C","n":1e400})",
         "error decoding response body: a number is out of range"},
        {"", R"({"uid":"u1","displayName":"P","connectCode":"C","pad":")" + std::string(70'000, 'a') + "\"}",
         "error decoding response body: 70057 bytes exceed the limit of 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + c.document);
        fake.reset();
        if (!c.route.empty()) fake.add_routes(c.route);
        if (!c.document.empty()) fake.set_user_document(c.document);
        // Writing "old" first means an unchanged file proves that no failing case wrote anything.
        ASSERT_TRUE(common::write_atomic(user_json, "old", common::FileMode::Credential));
        auto result = start({});
        const std::string url = opened();
        const auto m = parse_address(url, fake.base_url());
        ASSERT_TRUE(m) << url;
        const auto port = static_cast<std::uint16_t>(std::stoi(m->port));
        // A wrong state is refused and the sign-in keeps waiting for the right one.
        EXPECT_TRUE(callback(port, "state=" + m->challenge + "&code=x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
        // A code from the service's own redirect (so that the built-in exchange accepts it).
        const std::string redirect = fake.sign_in_redirect(url);
        const std::string query = redirect.substr(redirect.find('?') + 1);
        EXPECT_TRUE(callback(port, query).starts_with("HTTP/1.1 200 OK\r\n"));
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        auto answer = result.get();
        ASSERT_FALSE(answer);
        if (!c.expected.empty()) {
            EXPECT_EQ(answer.error().text, c.expected);
        }
        // These failures are plain texts with no detail, so run_login logs each as an ERROR line.
        EXPECT_NE(log_text().find("ERROR login: " + answer.error().text + "\n"), std::string::npos);
        EXPECT_EQ(testing::read_file(user_json), "old");
        EXPECT_EQ(*state.login_url.lock(), std::nullopt);
        EXPECT_FALSE(state.login_running.load());
    }
    EXPECT_EQ(log_text().find("pk-secret"), std::string::npos);
}

TEST_F(Login, CancelExpiryAndBusy) {
    {  // cancel: noticed within a poll interval; the listener is gone afterwards
        auto result = start({});
        const std::string url = opened();
        const auto m = parse_address(url, fake.base_url());
        ASSERT_TRUE(m) << url;
        const auto t0 = std::chrono::steady_clock::now();
        state.login_cancel.store(true);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        // With a 250 ms poll, the cancel flag is seen within one pass, well under 1 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(refusal_text(result.get()), "loginCancelled");
        // The connection is refused because the listener closed when the wait ended.
        EXPECT_FALSE(testing::connect_loopback(static_cast<std::uint16_t>(std::stoi(m->port))).valid());
    }
    {  // without a cancel the deadline ends the wait
        state.login_cancel.store(false);
        const auto t0 = std::chrono::steady_clock::now();
        auto result = start({.api_base = {}, .poll = 20ms, .deadline = 300ms});
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        // The deadline counts from the start of the wait, which begins after t0, so at least 300
        // ms pass.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
        EXPECT_EQ(refusal_text(result.get()), "loginExpired");
        EXPECT_EQ(*state.login_url.lock(), std::nullopt);
    }
    {  // a cancel sent just before the task starts is kept: the sign-in ends at once
        // sign_in never clears the flag, so wait_for_code sees it on its first pass. It is reset
        // afterwards so later blocks start clean.
        state.login_cancel.store(true);
        auto result = start({.api_base = {}, .poll = 20ms, .deadline = 5s});
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(refusal_text(result.get()), "loginCancelled");
        state.login_cancel.store(false);
    }
    {  // a browser that cannot be opened changes nothing: the wait goes on
        // open_url's failure is ignored, and the wait runs until the 200 ms deadline.
        app.set_opener_failure("no browser");
        auto result = start({.api_base = {}, .poll = 20ms, .deadline = 200ms});
        EXPECT_EQ(refusal_text(result.get()), "loginExpired");
        app.set_opener_failure(std::nullopt);
    }
    {  // a second sign-in is refused at once and leaves the first one's flag alone
        // A set flag stands for a sign-in already running: acquire_busy refuses with "busy",
        // leaves the flag set and opens no address.
        state.login_running.store(true);
        const auto before = app.opened_urls().size();
        EXPECT_EQ(refusal_text(start({}).get()), "busy");
        EXPECT_TRUE(state.login_running.load());
        EXPECT_EQ(app.opened_urls().size(), before);
        state.login_running.store(false);
    }
    // No block here reached the token exchange, so no user file exists.
    EXPECT_FALSE(std::filesystem::exists(user_json_path(dir.path())));
    const std::string log = log_text();
    // Each refusal has an empty detail, so run_login logged it as an ERROR line.
    EXPECT_NE(log.find("ERROR login: loginCancelled\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR login: loginExpired\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR login: busy\n"), std::string::npos);
}

}  // namespace
}  // namespace launcher::online
