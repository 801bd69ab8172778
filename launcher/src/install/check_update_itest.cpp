/*
 * Integration tests of check_for_update. A table of practice bundles runs each case both offline
 * and online. A table of answers from the shared HTTPS download server follows. Each case builds a
 * fresh temporary app folder and state and captures the log. It then compares the answer, with its
 * cause code, as text, along with the exact log lines and, for the service cases, how many
 * requests reached the server.
 */
#include "launcher/src/install/check_update.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "launcher/src/install/download_server_fixture.h"
#include "launcher/src/install/state_fixture.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

// An answer as text (GoogleTest prints a std::expected as bytes): the value, or "<text>" of a
// failure, which the page gets with "[<cause code>]" beside it.
std::string shown(const std::expected<bool, std::string>& answer) {
    // A failure shows as "failure: " plus its text, so a wrong answer and a wrong error both read
    // plainly in the test output.
    return answer ? (*answer ? "true" : "false") : "failure: " + answer.error();
}
std::string worded(const Caused<bool>& answer) {
    if (answer) return shown(*answer);
    // The cause code is appended as " [<code>]", so a Caused<bool> failure compares equal to a
    // case written as "<text> [<cause>]".
    return shown(std::unexpected(answer.error().text() + " [" + std::string(cause_code(answer.error().cause())) + "]"));
}

// While it exists, this process may open no further file (its soft limit at the lowest number
// free), as when the launcher has used up its descriptors.
class NoFileLeft {
public:
    // Probes descriptor numbers upward with F_GETFD until one is not open. For example, with 0, 1,
    // 2 and 5 open, lowest_free is 3. A soft limit of 3 then leaves no number below the limit for
    // a new descriptor, so the next open fails with EMFILE even though 5 stays open.
    NoFileLeft() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
        rlim_t lowest_free = 0;
        while (::fcntl(static_cast<int>(lowest_free), F_GETFD) != -1) ++lowest_free;
        // The hard limit is kept as it was, so the destructor may raise the soft limit back
        // without needing privilege.
        const rlimit none{lowest_free, before_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    // Restores the limit saved by the constructor, so later cases and GoogleTest itself can open
    // files again.
    ~NoFileLeft() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before_), 0); }
    NoFileLeft(const NoFileLeft&) = delete;
    NoFileLeft& operator=(const NoFileLeft&) = delete;

private:
    rlimit before_{};
};

// Settings with only the two recorded versions set; every other field keeps its default.
Settings installed(std::optional<std::string> build, std::optional<std::string> pelko) {
    Settings s;
    s.installed_version = std::move(build);
    s.pelko_version = std::move(pelko);
    return s;
}

TEST(CheckUpdate, ThePracticeBundleDecides) {
    const std::string bundle_json = R"({"dolphin":"5.0-1","notes":["a",{"b":1}],"pelko":"p2"})";
    struct Case {
        std::string label;
        std::optional<std::string> bundle_json;  // none: no bundle.json in the bundle folder
        Settings settings;
        bool exe = true;
        bool python = true;
        std::expected<bool, std::string> answer;  // a failure as "<text> [<cause>]"
        bool no_file_left = false;
    };
    // Each row gives its label, bundle.json text, recorded versions, whether the executable and
    // interpreter exist, and then the answer. A recorded label with a trailing blank counts as
    // different, so labels are compared as they stand. Without the executable the answer is false
    // before the bundle is read.
    const std::vector<Case> cases = {
        {"up to date", bundle_json, installed("bundle:5.0-1", "p2"), true, true, false},
        {"array form", R"(["5.0-1","p2"])", installed("bundle:5.0-1", "p2"), true, true, false},
        {"pelko label absent", bundle_json, installed("bundle:5.0-1", std::nullopt), true, true, true},
        {"trailing blank", bundle_json, installed("bundle:5.0-1 ", "p2"), true, true, true},
        {"nothing installed yet", bundle_json, installed(std::nullopt, std::nullopt), false, false, false},
        {"no interpreter", bundle_json, installed("bundle:5.0-1", "p2"), true, false, true},
        {"short array", R"(["5.0-1"])", installed("bundle:5.0-1", "p2"), true, true,
         std::unexpected("invalid length 1, expected struct Bundle with 2 elements [damagedBundle]")},
        {"missing pelko", R"({"dolphin":"5.0-1"})", installed("bundle:5.0-1", "p2"), true, true,
         std::unexpected("missing field `pelko` [damagedBundle]")},
        {"bundle.json gone", std::nullopt, installed("bundle:5.0-1", "p2"), true, true,
         std::unexpected("No such file or directory (os error 2) [damagedBundle]")},
        // The system short of descriptors damages no bundle: it is that shortage.
        {"no file left to open", bundle_json, installed("bundle:5.0-1", "p2"), true, true,
         std::unexpected("Too many open files (os error 24) [systemLimit]"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::path bundle = dir / "practice";
        fs::create_directories(bundle);
        // A case without bundle.json leaves the bundle folder empty, so reading its description
        // fails with ENOENT.
        if (c.bundle_json) write_file(bundle / "bundle.json", *c.bundle_json);
        auto state = make_state(dir / "app", bundle, std::nullopt, c.settings);
        CapturedLog log(state->app_dir);
        if (c.exe) write_file(dir / "app" / "dolphin" / "Glisso_Dolphin.exe", "exe");
        if (c.python) write_file(dir / "app" / "pelko" / "python" / "python.exe", "python");

        // Online or not, a bundle that is present decides (the service is never asked).
        for (bool online : {false, true}) {
            // The descriptor limit is lowered only around the call. It is restored before the
            // comparison, so the assertion and its output are not starved of descriptors.
            std::optional<NoFileLeft> short_of_files;
            if (c.no_file_left) short_of_files.emplace();
            auto answer = check_for_update(*state, ServiceConfig{online, "https://127.0.0.1:9"});
            short_of_files.reset();
            EXPECT_EQ(worded(answer), shown(c.answer));
        }
        std::vector<std::string> expected_log;
        if (!c.answer)
            expected_log.assign(2, "ERROR check_update: " + c.answer.error().substr(0, c.answer.error().rfind(" [")));
        EXPECT_EQ(log.lines(), expected_log);
    }

    // A Pelko interpreter that is a folder counts as missing.
    TempDir dir;
    write_file(dir / "practice" / "bundle.json", bundle_json);
    auto state = make_state(dir / "app", dir / "practice", std::nullopt, installed("bundle:5.0-1", "p2"));
    write_file(dir / "app" / "dolphin" / "Glisso_Dolphin.exe", "exe");
    // A folder at the interpreter's path, so the check must test for a regular file, not just
    // existence.
    fs::create_directories(dir / "app" / "pelko" / "python" / "python.exe");
    // A default ServiceConfig here; with the bundle present, the service settings play no part.
    EXPECT_EQ(worded(check_for_update(*state, ServiceConfig{})), "true");
}

TEST(CheckUpdate, WithoutABundleOnlyAnOnlineLauncherAsksTheService) {
    DownloadServer& server = DownloadServer::shared();
    struct Case {
        std::string label;
        bool online;
        Settings settings;
        json version;  // the answer to /downloads/windows/version
        std::expected<bool, std::string> answer;
        std::vector<std::string> log;
    };
    std::string url = server.base_url() + "/downloads/windows/version";
    // A 404 reads as no latest build, so the answer is false and the log shows latest None. A weak
    // tag W/"abc" matches the recorded "abc" after normalizing. Both the array body and the object
    // body name a build. A 5xx status or an undecodable body fails with the network cause.
    const std::vector<Case> cases = {
        {"offline", false, installed("\"a\"", std::nullopt), json::object(), false, {}},
        {"404", true, installed("\"a\"", std::nullopt), {{"status", 404}}, false,
         {R"(INFO check_update: windows, installed Some("\"a\""), latest None, update false)"}},
        {"weak tag of the same build", true, installed("\"abc\"", std::nullopt), {{"body", R"({"etag":"W/\"abc\""})"}},
         false, {R"(INFO check_update: windows, installed Some("\"abc\""), latest Some("W/\"abc\""), update false)"}},
        {"another build", true, installed("\"abc\"", std::nullopt), {{"body", R"(["abd"])"}}, true,
         {R"(INFO check_update: windows, installed Some("\"abc\""), latest Some("abd"), update true)"}},
        {"nothing recorded", true, installed(std::nullopt, std::nullopt), {{"body", R"({"etag":"x"})"}}, true,
         {R"(INFO check_update: windows, installed None, latest Some("x"), update true)"}},
        {"service error", true, installed("\"a\"", std::nullopt), {{"status", 502}}, std::unexpected(
             "HTTP status server error (502) for url (" + url + ") [network]"),
         {"ERROR check_update: HTTP status server error (502) for url (" + url + ")"}},
        {"undecodable answer", true, installed("\"a\"", std::nullopt), {{"body", R"({"tag":"x"})"}},
         std::unexpected("error decoding response body: missing field `etag` [network]"),
         {"ERROR check_update: error decoding response body: missing field `etag`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto state = make_state(dir / "app", std::nullopt, server.ca_pem(), c.settings);
        CapturedLog log(state->app_dir);
        write_file(dir / "app" / "dolphin" / "Glisso_Dolphin.exe", "exe");
        // The plan covers only the version path; nothing else is asked for in this test.
        server.set_plan({{"/downloads/windows/version", c.version}});
        // The server is shared by all tests, so requests are counted as a difference from this
        // point.
        std::size_t before = server.requests().size();
        EXPECT_EQ(worded(check_for_update(*state, ServiceConfig{c.online, server.base_url()})), shown(c.answer));
        EXPECT_EQ(log.lines(), c.log);
        // An offline launcher must make no request; an online one makes exactly one.
        EXPECT_EQ(server.requests().size() - before, c.online ? 1u : 0u);
    }

    // Nothing installed: false without asking.
    TempDir dir;
    // No executable is written, so nothing is installed; the server must not be asked at all.
    auto state = make_state(dir / "app", std::nullopt, server.ca_pem());
    std::size_t before = server.requests().size();
    EXPECT_EQ(worded(check_for_update(*state, ServiceConfig{true, server.base_url()})), "false");
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace launcher::installer
