// The self-update against the loopback HTTPS fake of the web site, with manifests and
// installers signed by the real minisign tool.
#include "launcher/src/online/self_update.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/shell/headless.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/app/log.h"
#include "launcher/src/online/base64.h"
#include "launcher/src/online/minisign.h"
#include "launcher/src/online/online_test_support.h"
#include "launcher/src/online/semver.h"
#include "launcher/src/online/fake_service_client.h"
#include "testing/fake-service/fake_service.h"

namespace launcher::online {
namespace {

using testing::client_for;

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Encodes three input bytes into four alphabet characters per loop pass; a tail of one byte gives
// two characters and "==", a tail of two gives three and "=". For example, 4 bytes give one full
// group plus "xx==", 8 characters in all.
std::string b64(std::string_view text) {
    // Standard Base64 with padding, as the configuration and the manifest carry it.
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == text.size()) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// A minisign key pair made by the real tool.
struct KeyPair {
    fs::path pub, sec;
    // Runs the minisign tool to generate a key pair, with -W so the secret key has no password and
    // the tests never prompt.
    KeyPair(const fs::path& dir, std::string_view name) : pub(dir / (std::string(name) + ".pub")), sec(dir / (std::string(name) + ".key")) {
        auto r = testing::run_program("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
        // A test that cannot make its key has nothing to check, so the process stops here.
        if (r.exit_code != 0) std::abort();
    }
    // The whole public key file in Base64, the form UpdateSetup::public_key takes.
    [[nodiscard]] std::string config_text() const { return b64(testing::read_file(pub)); }
    // The signature file's text for `file` (prehashed, or the legacy form).
    [[nodiscard]] std::string sign(const fs::path& file, bool legacy) const {
        // The signature is written beside the signed file, so signing the same file again
        // overwrites the earlier signature.
        const fs::path sig = file.string() + ".minisig";
        std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(), "-t", "korvel release"};
        // The -l flag goes right after -S, so the argument list becomes "-S -l -s ...".
        if (legacy) args.insert(args.begin() + 1, "-l");
        if (testing::run_program("/usr/bin/minisign", args).exit_code != 0) std::abort();
        return testing::read_file(sig);
    }
};

// TMPDIR points at a folder of the test's own while this lives, so what a download leaves is seen.
struct PrivateTmp {
    // Overwrites any TMPDIR already set, so every temporary folder the download makes lands under
    // this root.
    explicit PrivateTmp(fs::path folder) : root(std::move(folder)) {
        fs::create_directories(root);
        ::setenv("TMPDIR", root.c_str(), 1);
    }
    ~PrivateTmp() { ::unsetenv("TMPDIR"); }
    // Copies are deleted so that only one object unsets TMPDIR when it goes away.
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;
    fs::path root;
};

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install_log(dir.path() / "logs"));
        // The script below writes into a temporary file and only renames it to the marker at the
        // end, so whoever sees the marker reads it whole.
        installer = dir.path() / "installer.run";
        // The installer records where it runs from, that folder's mode and its arguments.
        testing::write_file(installer, "#!/bin/sh\nstat -c %a \"$(dirname \"$0\")\" > " + (dir.path() / "ran.tmp").string() +
                                           "\nprintf '%s\\n' \"$0\" \"$@\" >> " + (dir.path() / "ran.tmp").string() +
                                           "\nmv " + (dir.path() / "ran.tmp").string() + " " + marker().string() + "\n");
    }

    fs::path marker() const { return dir.path() / "installer-ran"; }

    UpdateSetup setup() const {
        // Running version 0.2.2 and a single manifest URL on the fake site; the other setup fields
        // keep their defaults.
        return UpdateSetup{client, {fake.base_url() + "/download/latest.json"}, key.config_text(), "0.2.2"};
    }

    // Each call resets the fake, then serves a manifest whose Windows entry points to a URL that
    // cannot be downloaded. Only the Linux entry leads to the real installer, so choosing the
    // wrong platform entry makes the download fail.
    void serve(std::string_view version, std::string_view signature_text, const fs::path& body, bool chunked = false) {
        fake.reset();
        ordered_json manifest = {{"version", version},
                                 {"notes", "x"},
                                 {"platforms",
                                  {{"windows-x86_64", {{"url", "https://127.0.0.1:1/nope.exe"}, {"signature", "AAAA"}}},
                                   {"linux-x86_64",
                                    {{"url", fake.base_url() + "/download/installer.run"}, {"signature", b64(signature_text)}}}}}};
        // The installer route streams the body from a file; with `chunked` it is sent without a
        // length, which reaches the progress callback as a missing total.
        fake.add_routes(ordered_json::array({{{"method", "GET"}, {"path", "/download/latest.json"}, {"status", 200},
                                              {"body", manifest.dump()}},
                                             {{"method", "GET"}, {"path", "/download/installer.run"}, {"status", 200},
                                              {"body_file", body.string()}, {"chunked", chunked}}})
                            .dump());
    }

    std::string log_text() { return testing::read_file(dir.path() / "logs" / "launcher.log"); }

    // Members are initialised in declaration order. `dir` must exist before the key pairs write
    // into it, and `fake` must exist before `client` is made for it.
    testing::TempDir dir;
    glisso::testing::FakeService fake;
    HttpClient client = client_for(fake);
    KeyPair key{dir.path(), "release"};
    KeyPair other{dir.path(), "other"};
    fs::path installer;
};

// Table-driven. Each case signs, possibly alters and serves an installer, then runs the install
// command and checks either a started installer or a reported error.
TEST_F(SelfUpdate, InstallsOnlyWhatTheConfiguredKeySigned) {
    struct Case {
        std::string name;
        std::string version;
        bool legacy = false;
        bool other_key = false;
        bool change_a_byte = false;
        bool change_trusted_comment = false;
        bool chunked = false;
        std::string error;  // empty: the installer starts and the launcher exits 0
        std::int64_t limit_delta = 0;  // the size limit relative to the installer's size (0: default)
        std::string cause;  // the cause code beside the error
        bool not_a_program = false;  // the signed download is no program the system can start
    };
    const Case cases[] = {
        {.name = "good", .version = "0.3.0", .error = ""},
        {.name = "legacy signature", .version = "0.3.0", .legacy = true, .error = ""},
        {.name = "lower version", .version = "0.1.0", .error = ""},
        {.name = "only build metadata differs", .version = "0.2.2+linux.7", .error = ""},
        {.name = "no length", .version = "0.3.0", .chunked = true, .error = ""},
        {.name = "one byte changed", .version = "0.3.0", .change_a_byte = true,
         .error = "the update's signature does not match its content", .cause = "badSignature"},
        {.name = "legacy, one byte changed", .version = "0.3.0", .legacy = true, .change_a_byte = true,
         .error = "the update's signature does not match its content", .cause = "badSignature"},
        {.name = "another key", .version = "0.3.0", .other_key = true, .error = "the update was signed with another key",
         .cause = "badSignature"},
        {.name = "trusted comment changed", .version = "0.3.0", .change_trusted_comment = true,
         .error = "the update's trusted comment does not match its signature", .cause = "badSignature"},
        {.name = "equal version", .version = "0.2.2", .error = "noUpdate"},
        // The download streams into a file and stops past the limit, announced or not.
        {.name = "larger than the limit", .version = "0.3.0", .error = "the launcher update is larger than",
         .limit_delta = -1},
        {.name = "larger than the limit, no length", .version = "0.3.0", .chunked = true,
         .error = "the launcher update is larger than", .limit_delta = -1},
        {.name = "exactly the limit", .version = "0.3.0", .chunked = true, .error = "", .limit_delta = 0},
        // Signed and whole, but it cannot be started: that is no disk fault and no bad download.
        {.name = "not a program", .version = "0.3.0", .error = "Exec format error (os error 8)", .cause = "startFailed",
         .not_a_program = true},
    };
    // One private TMPDIR for all cases, so each failing case can check that its refused download
    // left nothing behind.
    const PrivateTmp tmp(dir.path() / "tmp");
    const fs::path& private_root = tmp.root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's marker, so a marker seen now comes from this case.
        std::filesystem::remove(marker());
        fs::path served = installer;
        if (c.not_a_program) {
            served = dir.path() / "not-a-program.run";
            testing::write_file(served, "words, not a program\n");
        }
        // The signature is made before any byte is changed, so in the changed cases it covers the
        // original bytes, not the served ones.
        std::string signature = (c.other_key ? other : key).sign(served, c.legacy);
        // Upper-cases the first six characters of the trusted comment. The signed text then no
        // longer matches its global signature, while the file signature stays valid.
        if (c.change_trusted_comment) signature.replace(signature.find("korvel release"), 6, "KORVEL");
        if (c.change_a_byte) {
            served = dir.path() / "changed.run";
            std::string bytes = testing::read_file(installer);
            // Flips the lowest bit of the middle byte; a byte 0x61 becomes 0x60. The size stays
            // the same, so only the signature check can notice.
            bytes[bytes.size() / 2] ^= 1;
            testing::write_file(served, bytes);
        }
        serve(c.version, signature, served, c.chunked);

        // A fresh app for each case, because its exit code, window operations and channel messages
        // build up over its lifetime.
        shell::HeadlessApp app;
        // This folder reappears as the installer's --install-dir argument.
        app.set_resource_dir(dir.path() / "launcher-folder");
        AppState state(dir.path(), std::nullopt, client, Settings{});
        auto invoke = app.make_invoke("install_launcher_update", shell::Json{{"onEvent", {{"__channel", 3}}}});
        std::optional<CausedResult> result;
        try {
            UpdateSetup s = setup();
            // A delta of -1 sets the limit one byte below the installer's size: a 200-byte file
            // gets a 199-byte limit. A zero delta keeps the setup's default.
            if (c.limit_delta != 0) s.max_installer_bytes = fs::file_size(installer) + c.limit_delta;
            result = run_install_launcher_update(app.handle(), state, *invoke.channel_arg("onEvent"), s);
        } catch (...) {  // the headless shell's exit ends the command's work
        }
        // Whatever the outcome, the command must clear the install flag again.
        EXPECT_FALSE(state.install_running.load());
        const auto messages = app.channel_messages(3);
        const auto size = fs::file_size(installer);
        if (c.error.empty()) {
            EXPECT_EQ(app.exit_code(), 0);
            ASSERT_FALSE(result.has_value());
            // The window left the screen before the installer took over.
            EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"hide"}));
            // The installer runs as its own process after the command ends, so the marker is
            // awaited for up to 500 × 10 ms = 5 s.
            for (int i = 0; i < 500 && !fs::exists(marker()); ++i) std::this_thread::sleep_for(10ms);
            const std::string ran = testing::read_file(marker());
            const auto lines = [&] {
                std::vector<std::string> out;
                std::stringstream ss(ran);
                for (std::string l; std::getline(ss, l);) out.push_back(l);
                return out;
            }();
            // Five lines: the folder's mode, the installer's own path, then its three arguments.
            ASSERT_EQ(lines.size(), 5u) << ran;
            // Mode 700: only the owner can enter or write the download's folder.
            EXPECT_EQ(lines[0], "700");
            EXPECT_EQ(fs::path(lines[1]).filename(), "installer");
            // The path it ran from is the downloaded copy, not the test's source file, and its
            // bytes are identical to that source.
            EXPECT_NE(fs::path(lines[1]).parent_path(), dir.path());
            EXPECT_EQ(testing::read_file(lines[1]), testing::read_file(installer));
            EXPECT_EQ(lines[2], "--passive");
            EXPECT_EQ(lines[3], "--install-dir");
            EXPECT_EQ(lines[4], (dir.path() / "launcher-folder").string());
            // On success the downloaded folder is still there, so the test removes it; later
            // failing cases expect the private TMPDIR to be empty.
            fs::remove_all(fs::path(lines[1]).parent_path());
            // downloading messages with a growing total, then installing.
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages.back(), (shell::Json{{"kind", "installing"}}));
            std::uint64_t last = 0;
            // Every message but the last is a downloading message. Its `done` strictly increases,
            // and its `total` is the file size when a length was sent, null when chunked.
            for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
                EXPECT_EQ(messages[i]["kind"], "downloading");
                EXPECT_GT(messages[i]["done"].get<std::uint64_t>(), last);
                last = messages[i]["done"].get<std::uint64_t>();
                EXPECT_EQ(messages[i]["total"], c.chunked ? shell::Json(nullptr) : shell::Json(size));
                // `kind` must be the first key of each message.
                EXPECT_EQ(messages[i].begin().key(), "kind");
            }
            // The last progress count equals the whole file, so no byte went unreported.
            EXPECT_EQ(last, size);
            // Without a length, the download still reports progress more than once before
            // installing.
            if (c.chunked) {
                EXPECT_GT(messages.size(), 2u);
            }
        } else {
            ASSERT_TRUE(result.has_value());
            ASSERT_FALSE(*result);
            EXPECT_NE(result->error().text.find(c.error), std::string::npos) << result->error().text;
            EXPECT_EQ(result->error().cause, c.cause);
            // On failure the launcher does not exit.
            EXPECT_EQ(app.exit_code(), std::nullopt);
            // Gives a wrongly started installer time to write its marker before checking that none
            // appeared.
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(fs::exists(marker()));
            EXPECT_NE(log_text().find("ERROR install_launcher_update: " + result->error().text + "\n"), std::string::npos);
            // Signature and start failures come after the "installing" announcement, so it is the
            // last message. A missing update or a size overrun stops before that announcement.
            if (c.error != "noUpdate" && c.limit_delta == 0) {
                EXPECT_EQ(messages.back(), (shell::Json{{"kind", "installing"}}));
            }
            EXPECT_TRUE(fs::is_empty(private_root));  // the refused download is gone
            // An installer that did not start gives the window back.
            const std::vector<std::string> window_ops =
                c.not_a_program ? std::vector<std::string>{"hide", "set_focus"} : std::vector<std::string>{};
            EXPECT_EQ(app.window_ops(), window_ops);
        }
    }
    // The log must show at least one installing entry across all the cases.
    EXPECT_NE(log_text().find("INFO launcher update: installing\n"), std::string::npos);
}

TEST_F(SelfUpdate, CheckOffersAnyOtherVersionAndReportsBrokenManifests) {
    // One signature serves all offers, since only the manifest is fetched here.
    const std::string sig = key.sign(installer, false);
    struct Case { std::string version; std::optional<ordered_json> offer; };
    const Case offers[] = {
        {"0.2.2", std::nullopt},
        {"0.2.3", ordered_json{{"version", "0.2.3"}, {"currentVersion", "0.2.2"}}},
        {"0.1.0", ordered_json{{"version", "0.1.0"}, {"currentVersion", "0.2.2"}}},
        {"0.2.2-rc.1", ordered_json{{"version", "0.2.2-rc.1"}, {"currentVersion", "0.2.2"}}},
        {"0.2.2+b", ordered_json{{"version", "0.2.2+b"}, {"currentVersion", "0.2.2"}}},
    };
    for (const auto& c : offers) {
        SCOPED_TRACE(c.version);
        serve(c.version, sig, installer);
        auto answer = run_check_launcher_update(setup());
        ASSERT_TRUE(answer) << answer.error();
        // An offer is serialised with exactly version and currentVersion; no offer is JSON null.
        EXPECT_EQ(answer->dump(), c.offer ? c.offer->dump() : "null");
        // Checking fetches only the manifest and never touches the installer.
        EXPECT_EQ(fake.requests().size(), 1u);  // the manifest only
        // The manifest request carries the launcher's own user agent.
        EXPECT_EQ(fake.requests()[0]["headers"]["user-agent"], "tandro-hq-launcher/0.1.0");
    }
    // A lower offered version is logged as available, just like a higher one.
    EXPECT_NE(log_text().find("INFO launcher update available: 0.2.2 -> 0.1.0\n"), std::string::npos);

    // The broken-manifest cases compare by prefix, since parser details after "invalid release
    // manifest: " may vary.
    const std::string base = fake.base_url();
    const std::pair<std::string, std::string> broken[] = {
        {"", "HTTP status 404 Not Found for url (" + base + "/download/latest.json)"},
        {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the release manifest has no entry for platform linux-x86_64"},
        {R"({"version":"0.3","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "invalid release manifest: invalid semantic version \"0.3\""},
        {R"({"platforms":{}})", "invalid release manifest: "},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})", "invalid release manifest: "},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"%%%"}}})",
         "the update signature is not valid Base64"},
    };
    for (const auto& [manifest, error] : broken) {
        SCOPED_TRACE(manifest);
        fake.reset();
        // An empty manifest text registers no route, so the fake answers 404.
        if (!manifest.empty())
            fake.add_routes(ordered_json::array({{{"method", "GET"}, {"path", "/download/latest.json"}, {"body", manifest}}}).dump());
        auto answer = run_check_launcher_update(setup());
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with(error)) << answer.error();
        // Every check failure is logged with the same text the command returns.
        EXPECT_NE(log_text().find("ERROR check_launcher_update: " + answer.error() + "\n"), std::string::npos);
    }
}

TEST_F(SelfUpdate, RefusedWhileTheEmulatorRunsOrAnotherInstallRuns) {
    serve("0.3.0", key.sign(installer, false), installer);
    shell::HeadlessApp app;
    AppState state(dir.path(), std::nullopt, client, Settings{});
    auto invoke = app.make_invoke("install_launcher_update", shell::Json{{"onEvent", {{"__channel", 3}}}});
    // With the emulator marked as running, the install is refused before any request, and the
    // install flag is left untouched.
    state.dolphin_running.store(true);
    auto refused = run_install_launcher_update(app.handle(), state, *invoke.channel_arg("onEvent"), setup());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "dolphinRunning");
    EXPECT_FALSE(state.install_running.load());
    state.dolphin_running.store(false);
    // With another install marked as running, the refusal leaves that install's flag set.
    state.install_running.store(true);
    refused = run_install_launcher_update(app.handle(), state, *invoke.channel_arg("onEvent"), setup());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "busy");
    EXPECT_TRUE(state.install_running.load());
    // Neither refusal opened a connection or wrote to the log.
    EXPECT_EQ(fake.connections(), 0);
    EXPECT_EQ(log_text().find("install_launcher_update"), std::string::npos);
    EXPECT_EQ(log_text().find("launcher update: installing"), std::string::npos);
}

// An installer that trickles in (a byte every 20 ms, never a stall) is refused once a whole window
// has brought less than the floor, and nothing of it is left or run. (The window here is one
// second; the launcher's is a minute.)
TEST_F(SelfUpdate, ADownloadUnderTheMinimumRateIsRefused) {
    const PrivateTmp tmp(dir.path() / "tmp");
    const fs::path& private_root = tmp.root;
    serve("0.3.0", key.sign(installer, false), installer);
    // Serves the installer again in 1-byte chunks 20 ms apart, about 50 bytes/s. That stays far
    // below a 1024 bytes/s floor over a 1 s window, yet never stalls.
    fake.add_routes(ordered_json::array({{{"method", "GET"}, {"path", "/download/installer.run"}, {"status", 200},
                                          {"body_file", installer.string()}, {"chunked", true}, {"chunk_size", 1},
                                          {"chunk_delay", 0.02}}})
                        .dump());
    shell::HeadlessApp app;
    AppState state(dir.path(), std::nullopt, client, Settings{});
    auto invoke = app.make_invoke("install_launcher_update", shell::Json{{"onEvent", {{"__channel", 3}}}});
    UpdateSetup s = setup();
    // The floor is tightened to 1024 bytes per 1000 ms, so the test ends within seconds.
    s.minimum_rate = {1024, 1000ms};
    std::optional<CausedResult> result;
    try {
        result = run_install_launcher_update(app.handle(), state, *invoke.channel_arg("onEvent"), s);
    } catch (...) {  // the headless shell's exit: the installer was taken
    }
    ASSERT_TRUE(result.has_value()) << "the trickle was taken whole and the installer started";
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().text.find("download too slow: under 1024 bytes/s for 1 s"), std::string::npos)
        << result->error().text;
    // A download that is too slow counts as a network failure.
    EXPECT_EQ(result->error().cause, "network");
    EXPECT_FALSE(state.install_running.load());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(marker()));
    // The partial download's folder is gone too.
    EXPECT_TRUE(fs::is_empty(private_root));
}

TEST(SemVer, ParsesAndComparesAllFiveParts) {
    const std::pair<std::string_view, std::string_view> differ[] = {{"0.2.2", "0.2.3"}, {"0.2.2", "0.1.9"},
                                                                    {"1.0.0", "1.0.0-rc.1"}, {"1.0.0+a", "1.0.0+b"},
                                                                    {"1.0.0", "1.0.0+a"}, {"1.0.0-a.1", "1.0.0-a.2"}};
    // Pairs that differ only in build metadata count as different, so such a version is offered.
    for (const auto& [a, b] : differ) EXPECT_TRUE(version_differs(*parse_semver(a), *parse_semver(b))) << a << " " << b;
    for (std::string_view same : {"0.2.2", "1.0.0-rc.1+build.5", "10.20.30-alpha-1.0"})
        EXPECT_FALSE(version_differs(*parse_semver(same), *parse_semver(same)));
    // Refused forms include missing or extra parts, leading zeros in numbers or numeric
    // pre-release identifiers, empty identifiers, a "v" prefix, trailing space and '_'.
    for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "v1.2.3",
                                 "1.2.3 ", "1.2.-3", "1.2.3-a_b"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // A leading zero is accepted in build metadata ("b.01") but not in a numeric pre-release
    // identifier.
    EXPECT_EQ(*parse_semver("1.2.3-rc.1+b.01"), (SemVer{1, 2, 3, "rc.1", "b.01"}));
}

}  // namespace
}  // namespace launcher::online
