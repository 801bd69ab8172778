/*
 * Integration tests of the download install and of download_to_file against the shared HTTPS test
 * server on loopback. OnlineScene gives each install test a fresh app folder and state, records
 * the progress messages as JSON and slices out its own requests. The tests cover throttled
 * progress and ETag recording, and identity from the latest-build query when the ETag is unusable.
 * They also cover failures that must leave the old build and settings untouched, the minimum-rate
 * floor, and replacing whatever lies at the part file. Finally they check stall versus early-end
 * reporting and a descriptor shortage versus a refused connection.
 */
#include "launcher/src/install/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.h"

#include "launcher/src/install/download_server_fixture.h"
#include "launcher/src/install/install_command.h"
#include "launcher/src/install/state_fixture.h"
#include "launcher/src/install/version.h"
#include "launcher/src/practice/process_test_support.h"
#include "launcher/src/app/settings.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

// The download install against a real HTTPS server on loopback.
struct OnlineScene {
    DownloadServer& server = DownloadServer::shared();
    // The shared server keeps every request from earlier tests, so this snapshot marks where this
    // scene's requests begin.
    std::size_t requests_before = server.requests().size();
    TempDir dir;
    fs::path app = dir / "app";
    fs::path archive = dir / "build.zip";
    std::unique_ptr<AppState> state;
    std::vector<json> messages;

    explicit OnlineScene(Settings settings = {}) {
        // No practice bundle, and the server's CA is trusted, so the install takes the online
        // download path.
        state = make_state(app, std::nullopt, server.ca_pem(), std::move(settings));
    }
    // Writes a zip holding only the executable, with mode 0100755 (a regular file with 755
    // permissions). With pad_to the archive is padded to that size; the progress test relies on
    // this for a 1000-byte body.
    void make_build(const std::string& exe, std::optional<int> pad_to = std::nullopt) {
        json spec = {{"entries", json::array({{{"name", "Glisso_Dolphin.exe"}, {"data", exe}, {"mode", 0100755}}})}};
        if (pad_to) spec["pad_to"] = *pad_to;
        ASSERT_EQ(python_zip(archive, spec), 0);
    }
    // An empty base means the test server's own address. Otherwise the given base is used as it
    // stands, such as a plain http address.
    Caused<> install(std::string base = {}) {
        ServiceConfig service{true, base.empty() ? server.base_url() : base};
        return run_install(*state, [this](const InstallProgress& m) { messages.push_back(install_progress_json(m)); },
                           service);
    }
    std::string exe() const { return read_file(app / "dolphin" / "Glisso_Dolphin.exe"); }
    // The requests of this scene.
    json requests() const {
        json all = server.requests();
        // Drops the requests recorded before this scene started.
        return json(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end()));
    }
};

// With a 1000-byte body in 3-byte chunks, the throttle step is 1000 / 200 = 5 bytes. After the
// first message at 0, a message is due at 6, 12 and so on, roughly every second chunk, so well
// over 50 messages come before the final one at 1000.
TEST(DownloadInstall, StreamsWithThrottledProgressAndRecordsTheEtag) {
    OnlineScene s;
    CapturedLog log(s.app);
    s.make_build("downloaded build", 1000);
    s.server.set_plan({{"/downloads/windows",
                        {{"body_file", s.archive.string()}, {"headers", {{"ETag", "\"build-7\""}}}, {"chunk", 3}}}});

    auto installed = s.install();
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(s.exe(), "downloaded build");
    // The part file is gone once the archive is unpacked.
    EXPECT_FALSE(fs::exists(s.app / "dolphin.zip.part"));
    EXPECT_TRUE(fs::is_regular_file(s.app / "dolphin" / "portable.txt"));
    // The ETag is recorded exactly as the header gave it, quotes included, both in memory and in
    // launcher.json.
    EXPECT_EQ(settings_snapshot(*s.state).installed_version, "\"build-7\"");
    EXPECT_NE(read_file(s.app / "launcher.json").find(R"("installedVersion": "\"build-7\"")"), std::string::npos);

    // done 0 first, 1000 last, at least 1000/200 bytes between two messages, then unpacking.
    ASSERT_GE(s.messages.size(), 3u);
    EXPECT_EQ(s.messages.front(), (json{{"kind", "downloading"}, {"done", 0}, {"total", 1000}}));
    EXPECT_EQ(s.messages.back(), (json{{"kind", "unpacking"}}));
    EXPECT_EQ(s.messages[s.messages.size() - 2], (json{{"kind", "downloading"}, {"done", 1000}, {"total", 1000}}));
    for (std::size_t i = 1; i + 2 < s.messages.size(); ++i) {
        EXPECT_EQ(s.messages[i]["total"], 1000);
        // Consecutive downloading messages must be at least the 5-byte step apart. Only the final
        // message may follow a shorter gap, and it is excluded by the loop bound.
        EXPECT_GE(s.messages[i]["done"].get<int>() - s.messages[i - 1]["done"].get<int>(), 5) << i;
    }
    EXPECT_GT(s.messages.size(), 50u);  // the body came in small pieces, and each step was reported

    json requests = s.requests();
    // A usable ETag names the build, so only the download itself is requested.
    ASSERT_EQ(requests.size(), 1u);  // the ETag named the build: no latest-build query
    EXPECT_EQ(requests[0]["path"], "/downloads/windows");
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO install: started (installed build None)",
                               R"(INFO install: done (build Some("\"build-7\""), Pelko None))",
                           }));
}

TEST(DownloadInstall, TheIdentityComesFromTheLatestBuildQueryWithoutAUsableEtag) {
    struct Case {
        std::string label;
        Settings before;
        json download;  // the answer of /downloads/<key>, body_file added
        json version;   // the answer of /downloads/<key>/version
        std::string key;
        std::optional<std::string> identity;
    };
    Settings beta;
    beta.channel = "beta";
    Settings had_one;
    had_one.installed_version = "\"old\"";
    // Each row gives the download answer, the version-query answer, the platform key and the
    // identity expected. The ETag is unusable when it is absent, non-ASCII or holds a control
    // byte; a tab still counts as visible. A failed or 404 query leaves no identity, yet the
    // install itself succeeds. The query's tag is stored without normalizing.
    const std::vector<Case> cases = {
        {"no etag, no length", {}, {{"length", "none"}}, {{"body", R"({"etag":"W/\"v9\""})"}}, "windows", "W/\"v9\""},
        {"non-ascii etag, query fails", had_one, {{"etag_latin1", "\"b\xc3\xa9ta\""}}, {{"status", 503}}, "windows",
         std::nullopt},
        {"etag with a control byte, query 404", had_one, {{"etag_latin1", "\"a\x01\""}}, {{"status", 404}}, "windows",
         std::nullopt},
        {"beta channel", beta, json::object(), {{"body", R"(["b-2"])"}}, "windows-beta", "b-2"},
        {"etag with a tab is visible enough", {}, {{"headers", {{"ETag", "\"a\tb\""}}}}, json::object(), "windows",
         "\"a\tb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OnlineScene s(c.before);
        s.make_build("build");
        json download = c.download;
        // Every case serves the same freshly built archive; only the headers and length options
        // differ.
        download["body_file"] = s.archive.string();
        // The beta channel changes the key to windows-beta, so both paths carry the channel's key.
        s.server.set_plan({{"/downloads/" + c.key, download}, {"/downloads/" + c.key + "/version", c.version}});
        auto installed = s.install();
        ASSERT_TRUE(installed) << installed.error().text();
        EXPECT_EQ(settings_snapshot(*s.state).installed_version, c.identity);
        EXPECT_EQ(s.exe(), "build");
        // The download comes first; the version query, if any, follows it.
        EXPECT_EQ(s.requests()[0]["path"], "/downloads/" + c.key);
        // With no Content-Length the throttle step is 1 MiB. A small body therefore yields only
        // the done-0 message, with a null total, and then unpacking.
        if (download.value("length", "") == "none") {
            // Without a length: total null, and below 1 MiB only the first message.
            EXPECT_EQ(s.messages, (std::vector<json>{{{"kind", "downloading"}, {"done", 0}, {"total", nullptr}},
                                                     {{"kind", "unpacking"}}}));
        }
    }
}

TEST(DownloadInstall, FailuresLeaveTheInstalledBuildAndTheSettings) {
    struct Case {
        std::string label;
        std::function<json(const OnlineScene&)> plan;
        std::string base;  // empty: the server's
        std::string error;
        bool reached_server = true;
        bool part_stays = true;
        bool unpacked = false;  // the download worked, the install after it failed
        FailureCause cause = FailureCause::Network;
    };
    // Each row says whether the server was reached, whether the part file stays, whether unpacking
    // began and which cause is expected. A short body leaves a partial file. A 500, a plain http
    // base and a redirect to http create no part file. A bad archive fails after unpacking began,
    // with the damaged-download cause.
    const std::vector<Case> cases = {
        {"short body", [](auto& s) { return json{{"/downloads/windows", {{"body_file", s.archive.string()}, {"length", "short"}}}}; },
         "", "download ended early"},
        {"server error", [](auto&) { return json{{"/downloads/windows", {{"status", 500}, {"body", "oops"}}}}; }, "",
         "", true, false},
        {"not https", [](auto&) { return json::object(); }, "http://127.0.0.1:9", "", false, false},
        {"redirect to http", [](auto& s) {
             return json{{"/downloads/windows",
                          {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/x"}}}, {"body", ""}}},
                         {"/unused", {{"body_file", s.archive.string()}}}};
         }, "", "", true, false},
        {"archive without the emulator", [](auto& s) {
             return json{{"/downloads/windows", {{"body_file", (s.dir / "empty.zip").string()}}}};
         }, "", "Glisso_Dolphin.exe is not in the download", true, true, true, FailureCause::DamagedDownload},
        {"damaged archive", [](auto& s) {
             return json{{"/downloads/windows", {{"body_file", (s.dir / "damaged.zip").string()}}}};
         }, "", "Not a zip archive: no end of central directory", true, true, true, FailureCause::DamagedDownload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Settings before;
        before.installed_version = "\"old\"";
        OnlineScene s(before);
        CapturedLog log(s.app);
        write_file(s.app / "dolphin" / "Glisso_Dolphin.exe", "old build");
        write_file(s.app / "dolphin" / "User" / "Glisso" / "user.json", "player");
        s.make_build("new build");
        // A valid zip that lacks the executable.
        ASSERT_EQ(python_zip(s.dir / "empty.zip", {{"entries", json::array({{{"name", "readme.txt"}, {"data", "x"}}})}}),
                  0);
        // 4096 bytes that are not a zip, so reading the archive fails.
        write_file(s.dir / "damaged.zip", std::string(4096, 'x'));
        s.server.set_plan(c.plan(s));

        auto installed = s.install(c.base);
        ASSERT_FALSE(installed);
        if (!c.error.empty()) {
            EXPECT_EQ(installed.error().text(), c.error);
        }
        EXPECT_EQ(installed.error().cause(), c.cause);
        // The exact text of a server error is left to the HTTP client; only the status number is
        // required in it.
        if (c.label == "server error") {
            EXPECT_NE(installed.error().text().find("500"), std::string::npos) << installed.error().text();
        }
        // Both the old executable and the player's file under User survive every failure.
        EXPECT_EQ(s.exe(), "old build");
        EXPECT_EQ(read_file(s.app / "dolphin" / "User" / "Glisso" / "user.json"), "player");
        EXPECT_EQ(settings_snapshot(*s.state).installed_version, "\"old\"");
        EXPECT_FALSE(fs::exists(s.app / "launcher.json"));
        EXPECT_EQ(fs::exists(s.app / "dolphin.zip.part"), c.part_stays);
        EXPECT_EQ(s.requests().empty(), !c.reached_server);
        bool unpacked = !s.messages.empty() && s.messages.back() == json{{"kind", "unpacking"}};
        EXPECT_EQ(unpacked, c.unpacked);
        auto lines = log.lines();
        // Exactly two log lines: the start line, then the error with the same text as the returned
        // failure.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "ERROR install: " + installed.error().text());
    }
}

// A download slower than the floor over a whole window fails with a text that says so, however
// steadily its bytes trickle in; one well above the floor is whole. (The window here is one
// second; the launcher's is a minute.)
TEST(DownloadToFile, ATrickleBelowTheMinimumRateFails) {
    DownloadServer& server = DownloadServer::shared();
    auto client = HttpClient::create({.connect_timeout = testing_waits::kEventBound, .extra_ca_pem = server.ca_pem()});
    ASSERT_TRUE(client);
    TempDir dir;
    write_file(dir / "body.bin", std::string(64 * 1024, 'b'));
    write_file(dir / "trickle.bin", std::string(100, 't'));
    server.set_plan({{"/slow", {{"body_file", (dir / "trickle.bin").string()}, {"chunk", 1}, {"delay", 0.05}}},
                     {"/steady", {{"body_file", (dir / "body.bin").string()}, {"chunk", 16384}, {"delay", 0.05}}}});
    const MinimumRate floor{1024, std::chrono::milliseconds(1000)};
    const ProgressSink ignore = [](const InstallProgress&) {};

    auto slow = download_to_file(*client, server.base_url() + "/slow", dir / "slow.part", ignore, floor);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text(), "download too slow: under 1024 bytes/s for 1 s");
    EXPECT_EQ(slow.error().cause(), FailureCause::Network);

    auto steady = download_to_file(*client, server.base_url() + "/steady", dir / "steady.part", ignore, floor);
    ASSERT_TRUE(steady) << steady.error().text();
    EXPECT_EQ(fs::file_size(dir / "steady.part"), 64u * 1024);
}

// Whatever lies at the download file's name is replaced by a new file and never written through:
// a link (whose target once got the whole download), a hard link sharing another file, a FIFO
// (a reader there would get the download), a longer file (no old bytes stay behind it). A folder
// there is refused and left as it is.
TEST(DownloadToFile, WhatLiesAtThePartFileIsReplacedNeverWrittenThrough) {
    DownloadServer& server = DownloadServer::shared();
    auto client = HttpClient::create({.connect_timeout = testing_waits::kEventBound, .extra_ca_pem = server.ca_pem()});
    ASSERT_TRUE(client);
    const ProgressSink ignore = [](const InstallProgress&) {};
    const std::string body(3000, 'd');
    struct Case {
        std::string label;
        std::function<void(const fs::path& part, const fs::path& victim)> place;
        std::string error;  // empty: the download succeeds
    };
    const std::vector<Case> cases = {
        {"symbolic link", [](auto& part, auto& victim) { fs::create_symlink(victim, part); }, ""},
        {"hard link", [](auto& part, auto& victim) { fs::create_hard_link(victim, part); }, ""},
        {"FIFO", [](auto& part, auto&) { ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0); }, ""},
        {"longer file", [](auto& part, auto&) { write_file(part, std::string(100000, 'o')); }, ""},
        {"folder", [](auto& part, auto&) { make_tree(part, {{"inside.txt", "kept"}}); },
         "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_file(dir / "body.bin", body);
        const std::string victims_bytes = "the player's own file\n";
        write_file(dir / "victim.txt", victims_bytes);
        const fs::path part = dir / "app" / "dolphin.zip.part";
        fs::create_directories(part.parent_path());
        c.place(part, dir / "victim.txt");
        // A reader on the FIFO, so that a download written into it would neither block nor fail.
        common::Fd reader;
        // Opening a FIFO read-only and non-blocking succeeds without a writer, so a download
        // written into it would neither block nor fail.
        if (fs::is_fifo(fs::symlink_status(part))) reader.reset(::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        server.set_plan({{"/build", {{"body_file", (dir / "body.bin").string()}}}});

        auto downloaded = download_to_file(*client, server.base_url() + "/build", part, ignore);
        EXPECT_EQ(read_file(dir / "victim.txt"), victims_bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(downloaded);
            EXPECT_EQ(downloaded.error().text(), c.error);
            EXPECT_EQ(downloaded.error().cause(), FailureCause::DiskFault);
            EXPECT_EQ(read_file(part / "inside.txt"), "kept");
            continue;
        }
        ASSERT_TRUE(downloaded) << downloaded.error().text();
        struct stat st {};
        ASSERT_EQ(::lstat(part.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(part), body);
        if (reader.valid()) {
            char buf[16];
            // No writer ever opened the FIFO, so the read returns 0 (end of file) or -1; any data
            // would mean the download went through it.
            EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0);  // nothing went into the FIFO
        }
    }
}

// A body that stops coming fails with the client's stall text, not as a body that ended early;
// a body the server ends short still is one. (The client's stall time-out is two seconds here,
// thirty in the launcher.)
TEST(DownloadToFile, AStallIsReportedAsTheStallNotAsAnEarlyEnd) {
    DownloadServer& server = DownloadServer::shared();
    auto client = HttpClient::create({.connect_timeout = testing_waits::kEventBound,
                                      .stall_timeout = std::chrono::seconds(2),
                                      .extra_ca_pem = server.ca_pem()});
    ASSERT_TRUE(client);
    const ProgressSink ignore = [](const InstallProgress&) {};
    TempDir dir;
    write_file(dir / "body.bin", std::string(1000, 'b'));
    server.set_plan({{"/stalls", {{"body_file", (dir / "body.bin").string()}, {"stall_after", 100}}},
                     {"/short", {{"body_file", (dir / "body.bin").string()}, {"length", "short"}}}});

    auto stalled = download_to_file(*client, server.base_url() + "/stalls", dir / "stalls.part", ignore);
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().text().find("error sending request for url (" + server.base_url() + "/stalls): Operation too slow"),
              std::string::npos)
        << stalled.error().text();
    EXPECT_EQ(stalled.error().cause(), FailureCause::Network);
    // The 100 bytes that came before the stall are written, so the part file holds exactly that
    // much.
    EXPECT_EQ(fs::file_size(dir / "stalls.part"), 100u);

    auto cut = download_to_file(*client, server.base_url() + "/short", dir / "short.part", ignore);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "download ended early");
    EXPECT_EQ(cut.error().cause(), FailureCause::Network);
}

// A port on loopback that nothing listens on: a connection there is refused.
int closed_loopback_port() {
    common::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The system short of what a request needs (no descriptor left for its socket) is its shortage
// for every caller of the transport, never the network's; a connection the peer refuses still is
// the network's.
TEST(DownloadToFile, ASocketTheSystemWouldNotGiveIsItsShortageNotTheNetwork) {
    DownloadServer& server = DownloadServer::shared();
    TempDir dir;
    write_file(dir / "body.bin", std::string(1000, 'b'));
    server.set_plan({{"/body", {{"body_file", (dir / "body.bin").string()}}}});
    const int closed = closed_loopback_port();
    ASSERT_NE(closed, 0);
    const struct {
        const char* name;
        std::string base;
        bool no_descriptor_left;
        FailureCause cause;
    } cases[] = {
        {"no descriptor left", server.base_url(), true, FailureCause::SystemLimit},
        {"the connection refused", "https://127.0.0.1:" + std::to_string(closed), false, FailureCause::Network},
    };
    const ProgressSink ignore = [](const InstallProgress&) {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = HttpClient::create({.connect_timeout = testing_waits::kEventBound, .extra_ca_pem = server.ca_pem()});
        ASSERT_TRUE(client);
        // Every descriptor the limit allows taken, a few above those open now.
        std::optional<testing_support::TightLimit> tight;
        std::vector<common::Fd> taken;
        if (c.no_descriptor_left) {
            tight.emplace(RLIMIT_NOFILE, testing_support::open_descriptors() + 4);
            for (common::Fd fd; (fd = common::Fd(::dup(STDERR_FILENO))).valid();) taken.push_back(std::move(fd));
            ASSERT_EQ(errno, EMFILE);
        }
        auto downloaded = download_to_file(*client, c.base + "/body", dir / "body.part", ignore);
        auto latest = latest_build_version(*client, c.base, "windows");
        // The descriptors and the limit are released before the assertions, so GoogleTest can
        // write its output.
        taken.clear();
        tight.reset();
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().cause(), c.cause) << downloaded.error().text();
        // Neither case gets a response head, so the part file is never created.
        EXPECT_FALSE(fs::exists(dir / "body.part"));
        ASSERT_FALSE(latest);
        // The version-query error is wrapped with the network cause, as check_for_update does. In
        // the shortage case the table expects this to still report SystemLimit.
        EXPECT_EQ(Failure(latest.error(), FailureCause::Network).cause(), c.cause) << latest.error().text();
    }
}

}  // namespace
}  // namespace launcher::installer
