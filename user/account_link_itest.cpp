// The account link against the loopback HTTPS stand-in of the service, with short poll intervals
// and deadlines: every way the flow ends, the stored user.json (byte for byte as Python's
// json.dumps writes it, mode 0600), the browser opened once per link and only for https.

#include "user/account_link.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"

namespace user {
namespace {

using glisso_hq_api::test::HttpsFake;
using glisso_hq_api::test::LogWatch;
using test::lines_starting;
using test::read_text;

// The fake service's answer for a route: a status plus the body as JSON text, which the client
// parses as a real response body.
nlohmann::json ok(const nlohmann::json& body) { return {{"status", 200}, {"body", body.dump()}}; }
// An error status with an empty object as body, so the flow must end on the status alone.
nlohmann::json status(int code) { return {{"status", code}, {"body", "{}"}}; }

const nlohmann::json kStart = ok({{"pollToken", "tok/1"}, {"verifyUrl", "https://web.glisso.test/link?code=1"}});
// The poll path carries the token percent-encoded, so the "/" inside "tok/1" does not split the
// path.
const std::string kPoll = "/client/link/tok%2F1";
const nlohmann::json kPending = ok({{"status", "pending"}});
// The play key holds "pk-secret" so the log check in EveryEndingOfTheFlow can prove that no line
// carries it.
const nlohmann::json kUserJson = {{"uid", "link-uid"}, {"playKey", "pk-secret-link"}, {"displayName", "Link Name"},
                                  {"connectCode", "LINK#1"}, {"latestVersion", "3.0.0"}};
const nlohmann::json kApproved = ok({{"status", "approved"}, {"userJson", kUserJson}});

// Python's own writing of a JSON text: the reference for the stored user.json.
std::string python_dump(const std::string& json_text) {
    // json.dumps with indent 2, sorted keys and ensure_ascii off is the reference for the
    // byte-for-byte comparison; input and output pass through stdin and stdout as UTF-8.
    const auto run = fakehost::run_program(
        {fakehost::kPython, "-c",
         "import json, sys\n"
         "v = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
         "sys.stdout.buffer.write(json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False).encode('utf-8'))\n"},
        json_text);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return run.stdout_text;
}

struct Flow {
    const char* name;
    nlohmann::json start;
    nlohmann::json polls;  // answers in turn, the last repeated
    std::string failure;   // empty: the file is written
    // Only a lower bound; see the timing note in EveryEndingOfTheFlow.
    std::size_t warnings;  // "[User] Link poll failed" lines
    bool opened;           // the browser was asked to open the address
    std::chrono::milliseconds deadline{20000};
};

class AccountLinkTest : public test::ServiceSuite {
protected:
    static void SetUpTestSuite() {
        // Each flow gets its own path prefix "/f<i>", so one service answers every flow and a
        // flow's index picks its answers.
        nlohmann::json routes = nlohmann::json::object();
        for (std::size_t i = 0; i < flows().size(); ++i) {
            const std::string prefix = "/f" + std::to_string(i);
            routes[prefix + "/client/link"] = flows()[i].start;
            routes[prefix + kPoll] = flows()[i].polls;
        }
        // The start answer is delayed 300 ms so the second spawn in
        // TwoStartsInARowOpenTheBrowserOnce arrives while the first thread still waits on it.
        routes["/twice/client/link"] = {{"status", 200}, {"body", kStart["body"]}, {"delay_ms", 300}};
        // Every poll of the "/twice" link answers 404, so each thread ends with "link expired".
        routes["/twice" + kPoll] = status(404);
        start_service(routes);
    }

    static const std::vector<Flow>& flows() {
        // Built once as a function-local static. The order matters: a flow's index is its route
        // prefix, and ABrowserThatCannotStartOnlyWarns relies on flow 0 being approved.
        static const std::vector<Flow> all{
            {"approved at the third poll", kStart, {kPending, kPending, kApproved}, "", 0, true},
            {"a failed poll is retried", kStart, {status(503), kApproved}, "", 1, true},
            {"404 at the first poll", kStart, {status(404)}, "link expired", 0, true},
            {"410", kStart, {kPending, status(410)}, "link expired", 0, true},
            {"500 until the deadline", kStart, {status(500)}, "nobody approved the link in time", 2, true,
             std::chrono::milliseconds(600)},
            {"approved without a document", kStart, {ok({{"status", "approved"}, {"userJson", nullptr}})},
             "approved link without user.json", 0, true},
            {"poll answer not a LinkPoll", kStart, {ok({{"state", "approved"}})},
             "Failed to read JSON: missing field `status`", 0, true},
            {"start refused", status(500), {kApproved}, "HTTP status 500", 0, false},
            {"start answer not a LinkStart", ok({{"pollToken", "tok/1"}}), {kApproved},
             "Failed to read JSON: missing field `verifyUrl`", 0, false},
            {"start answer in array form", ok({"tok/1", "https://web.glisso.test/a"}), {kApproved}, "", 0, true},
        };
        return all;
    }

    // Polls every 20 ms instead of 2 s so the flows finish quickly. The user file sits in a folder
    // that does not exist yet, so the write must create it.
    LinkRequest request(const std::string& prefix, BrowserOpener opener,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        LinkTimings timings;
        timings.poll_interval = std::chrono::milliseconds(20);
        timings.deadline = deadline;
        return LinkRequest{fake_->client(prefix), dir_.path() + "/Glisso/user.json", std::move(opener), timings};
    }
};

TEST_F(AccountLinkTest, EveryEndingOfTheFlow) {
    for (std::size_t i = 0; i < flows().size(); ++i) {
        const Flow& f = flows()[i];
        SCOPED_TRACE(f.name);
        const std::string file = dir_.path() + "/Glisso/user.json";
        // The folder is removed before each flow so a file left by an earlier flow cannot pass a
        // later one's checks.
        std::filesystem::remove_all(dir_.path() + "/Glisso");
        std::vector<std::string> opened;
        const LogWatch log;
        const auto linked = link_account(request(
            "/f" + std::to_string(i),
            [&](const std::string& address) {
                opened.push_back(address);
                return common::Result<void>{};
            },
            f.deadline));
        if (f.failure.empty()) {
            ASSERT_TRUE(linked) << linked.error();
            // The stored file must equal Python's writing of the same document, byte for byte.
            EXPECT_EQ(read_text(file), python_dump(kUserJson.dump()));
            struct stat st{};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600U) << "the file holds the play key";
            EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
            EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=[User] Linked; wrote " + file).size(), 1U);
        } else {
            ASSERT_FALSE(linked);
            // A prefix match, because the failure text may continue with detail such as the status
            // or the field name.
            EXPECT_TRUE(linked.error().starts_with(f.failure)) << linked.error();
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // With a 600 ms deadline and 20 ms polls the number of failed polls depends on timing, so
        // only the minimum is fixed.
        EXPECT_GE(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=[User] Link poll failed error=").size(), f.warnings);
        if (f.warnings == 0) {
            EXPECT_TRUE(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=[User] Link poll failed").empty());
        }
        // The browser is asked once per link, and never when the start request fails.
        EXPECT_EQ(opened.size(), f.opened ? 1U : 0U);
        if (f.opened && !opened.empty()) {
            // The address shown in the log is the one handed to the browser.
            EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=[User] Approve the link at " + opened.at(0)).size(), 1U);
        }
        // No log line may hold the play key or the poll token, raw or percent-encoded.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("pk-secret"), std::string::npos) << line;
            for (const char* token : {"tok/1", "tok%2F1"})
                EXPECT_EQ(line.find(token), std::string::npos) << "the poll token gives the play key away: " << line;
        }
    }
}

TEST_F(AccountLinkTest, OnlyAnAbsoluteHttpsAddressGoesToTheBrowser) {
    struct Case {
        std::string url;
        bool opened;
    };
    // Accepted: absolute https addresses with a host, the scheme in any letter case. Refused:
    // other schemes, a missing host, a bare path, an option-like text, and an address with a
    // space.
    const Case cases[] = {
        {"https://web.glisso.test/link", true}, {"HTTPS://web.glisso.test/", true},
        {"http://web.glisso.test/link", false}, {"file:///etc/passwd", false},
        {"https:///etc/passwd", false},         {"/etc/passwd", false},
        {"--help", false},                      {"https://web.glisso.test/a b", false},
        {"https://", false},                    {"javascript:alert(1)", false},
    };
    nlohmann::json routes = nlohmann::json::object();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        routes["/u" + std::to_string(i) + "/client/link"] = ok({{"pollToken", "tok/1"}, {"verifyUrl", cases[i].url}});
        // Every poll answers 404, so each case ends with "link expired" whether its address was
        // opened or refused.
        routes["/u" + std::to_string(i) + kPoll] = status(404);
    }
    // A service of its own for this test, apart from the suite's; the request below is pointed at
    // it by replacing api.
    const HttpsFake fake(routes);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        std::vector<std::string> opened;
        const LogWatch log;
        LinkRequest r = request("", [&](const std::string& address) {
            opened.push_back(address);
            return common::Result<void>{};
        });
        r.api = fake.client("/u" + std::to_string(i));
        const auto linked = link_account(r);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), "link expired") << "a refused address does not end the flow";
        EXPECT_EQ(opened.size(), cases[i].opened ? 1U : 0U);
        // A refused address gives the same WARN line as a browser that failed to start.
        EXPECT_EQ(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=[User] Could not open the browser error=").size(),
                  cases[i].opened ? 0U : 1U);
    }
}

TEST_F(AccountLinkTest, ABrowserThatCannotStartOnlyWarns) {
    const LogWatch log;
    // Flow 0 is approved at the third poll, so the link succeeds although the browser could not be
    // opened.
    const auto linked = link_account(request("/f0", [](const std::string&) -> common::Result<void> {
        return std::unexpected(common::Error("no browser here"));
    }));
    EXPECT_TRUE(linked) << linked.error();
    EXPECT_EQ(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=[User] Could not open the browser error=\"no browser here\"").size(),
              1U);
}

TEST_F(AccountLinkTest, TwoStartsInARowOpenTheBrowserOnce) {
    // The opener runs on the link thread while the test reads the list, so both sides take this
    // mutex.
    std::mutex mutex;
    std::vector<std::string> opened;
    BrowserOpener opener = [&](const std::string& address) {
        std::lock_guard lock(mutex);
        opened.push_back(address);
        return common::Result<void>{};
    };
    const LogWatch log;
    spawn_link_thread(request("/twice", opener));
    // The first thread is still inside its delayed start request, so this call returns without
    // starting another.
    spawn_link_thread(request("/twice", opener));
    // Checked right after the spawns: the 300 ms delay keeps the first thread running here.
    EXPECT_TRUE(link_in_progress());
    ASSERT_TRUE(test::eventually([] { return !link_in_progress(); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(opened.size(), 1U);
    }
    // Only one thread ran, so the failure is logged once.
    EXPECT_EQ(lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=[User] Linking failed error=\"link expired\"").size(), 1U);

    spawn_link_thread(request("/twice", opener));  // the first link has ended: a new one may start
    ASSERT_TRUE(test::eventually([] { return !link_in_progress(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened.size(), 2U);
}

// Values a service may hand over, written as Python writes them: keys in code point order at
// every level, two-space indent, non-ASCII as UTF-8, control characters escaped.
TEST(UserJsonText, ByteForByteAsPythonWritesIt) {
    // Covers key order by code point at nested levels, including keys beyond ASCII and beyond the
    // BMP, string escapes, integers at the 64-bit limits, negative zero, and floats on both sides
    // of 1e16 and 1e-4, where Python's float repr switches to exponent notation.
    const std::string cases[] = {
        R"({"uid":"u","playKey":"k","displayName":"d"})",
        R"({"z":1,"a":{"y":[1,2,{"c":null,"b":true}],"x":{}},"m":[],"é":"名前","Z":"ü","_":false})",
        R"({"s":"quote \" backslash \\ nl \n tab \t cr \r bs \b ff \f ctl \u0001 \u001f del \u007f ls \u2028 😀"})",
        R"({"n":[0,-0,1,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,0.1,100.0,1e16,1e15,1.0e-5,0.0001,5e-324,1.7976931348623157e308,123456.789e3]})",
        R"([1e15,-1e15,1234567890123456.7,-9.999999999999999e15,1.5e15,1e17,2.5e-7,1e300])",
        R"([0.30000000000000004,9.999e-5,1e-4,12345678901234567890.0,9999999999999998.0,0.5,1e-7,2.2250738585072014e-308])",
        R"({"chatMessages":["ggs","one more"],"rank":{"rp":2200.5,"gamesPlayed":10}})",
        R"([{"b":1,"a":2},[],[[]],"x"])",
        R"("just a text")",
        R"({})",
        R"({"😀":1,"\uffff":2,"\u0080":3,"~":4})",
    };
    for (const std::string& text : cases) {
        const auto value = common::json::parse_strict(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(user_json_text(*value), python_dump(text)) << text;
    }
}

TEST(UserJsonText, WrittenThroughATemporarySiblingOverAnExistingFile) {
    const fakehost::TempDir dir;
    const std::string file = dir.path() + "/deep/er/user.json";
    std::filesystem::create_directories(dir.path() + "/deep/er");
    // An existing file with another mode and other content, which the write must replace.
    test::write_text(file, "old");
    ::chmod(file.c_str(), 0644);
    const auto value = common::json::parse_strict(R"({"uid":"u","playKey":"k"})");
    ASSERT_TRUE(write_user_json(file, *value));
    // Keys sorted, two-space indent, and no newline after the closing brace.
    EXPECT_EQ(read_text(file), "{\n  \"playKey\": \"k\",\n  \"uid\": \"u\"\n}");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U) << "the replaced file does not lend its mode to the new one";

    // A folder where the file should go: the failure's text, the folder untouched.
    const std::string blocked = dir.path() + "/blocked/user.json";
    // A directory at the file's path makes the write fail.
    std::filesystem::create_directories(blocked);
    const auto written = write_user_json(blocked, *value);
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

}  // namespace
}  // namespace user
