// The disc-image check as the emulator sees it: a device created on an image, the check's two
// words polled through glsrx_get_iso_md5_check, the red warning of a known desync image on the
// emulator's screen, and the digest kept for the next start.


#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "game-reporter/iso_md5_check.h"
#include "game-reporter/iso_md5_test_support.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace game_reporter {
namespace {

using fakehost::Library;

// The device record as the emulator lays it out.
ExiDeviceConfig device_config(const std::string& iso, const std::string& folder) {
    ExiDeviceConfig config{};
    config.iso_path = iso.c_str();
    config.user_config_folder = folder.c_str();
    config.glisso_semver = "3.4.0";
    config.osd_add_msg_fn = &fakehost::osd_to_first;
    return config;
}

// Creates a device, polls the check every millisecond until it is complete, destroys the device;
// the distinct (kind, result) pairs seen, in order.
nlohmann::json poll_until_complete(const std::string& iso, const std::string& folder) {
    const auto& lib = Library::load();
    fakehost::start_logging(lib);
    const auto config = device_config(iso, folder);
    GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
    nlohmann::json seen = nlohmann::json::array();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto words = lib.glsrx_get_iso_md5_check(device);
        const nlohmann::json pair{words.kind, words.result};
        if (seen.empty() || seen.back() != pair) seen.push_back(pair);
        if (words.kind == 2 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lib.glsrx_exi_device_destroy(device);
    return seen;
}

std::vector<std::string> lines_with(const std::vector<fakehost::LogRecord>& logs, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& r : logs)
        if (r.line.find(part) != std::string::npos) out.push_back(r.line);
    return out;
}

TEST(IsoMd5Check, AKnownDesyncImageInTheCacheIsShownInRed) {
    fakehost::TempDir dir;
    const std::string iso = dir.path() + "/melee.iso";
    const std::string folder = dir.path() + "/User/Config";
    std::filesystem::create_directories(folder);
    test::write_random_file(iso, 4096, 9);
    test::set_mtime(iso, 1111111111);
    const std::string known(KNOWN_DESYNC_MD5S[3]);
    test::write_gzip_file(folder + "/iso-cache",
                          R"({"entries":{")" + iso + R"(":{"mtime_secs":1111111111,"size":4096,"hash":")" + known + R"("}}})");

    const auto run = fakehost::run_in_child([&] { return poll_until_complete(iso, folder); });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_FALSE(run.result.empty());
    EXPECT_EQ(run.result.back(), nlohmann::json({2, 2}));
    ASSERT_EQ(run.osds.size(), 1U);
    EXPECT_EQ(run.osds[0].text, "\n\nCAUTION: You are using an ISO that is known to cause desyncs");
    EXPECT_EQ(run.osds[0].argb, 0xFFFF0000U);
    EXPECT_EQ(run.osds[0].duration_ms, 20000U);
    EXPECT_EQ(run.osds[0].thread, "GameReporterISO") << "shown from the hasher thread (its name cut to 15 bytes)";
    EXPECT_EQ(lines_with(run.logs, "WARN[GLISSO_EXT_ONLINE]: message=Potential desync ISO detected iso_md5_hash=\"" + known + "\"").size(), 1U);
    EXPECT_EQ(lines_with(run.logs, "message=Loaded ISO MD5 hash from cache").size(), 1U);
}

// A full-size image takes a while to hash: the words go from 0 (perhaps already past) through 1
// to 2/1; the digest is then cached, and the next device reads it from there.
TEST(IsoMd5Check, TheWordsFollowTheHashAndTheNextStartUsesTheCache) {
    fakehost::TempDir dir;
    if (!test::has_free_space(dir.path(), std::uint64_t{64} << 20))
        GTEST_SKIP() << "less than 64 MiB free next to " << dir.path();
    const std::string iso = dir.path() + "/full.iso";
    {
        std::ofstream out(iso, std::ios::binary);
        out << "GALE01";
        out.seekp(1459978240 - 1);
        out << '!';
    }
    const std::string digest = test::md5sum_of(iso);

    const auto first = fakehost::run_in_child([&] { return poll_until_complete(iso, dir.path()); });
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    const auto& seen = first.result;
    ASSERT_GE(seen.size(), 2U) << seen;
    EXPECT_EQ(seen.back(), nlohmann::json({2, 1})) << seen;
    EXPECT_EQ(seen[seen.size() - 2], nlohmann::json({1, 0})) << seen;
    if (seen.size() == 3) {
        EXPECT_EQ(seen[0], nlohmann::json({0, 0})) << seen;
    }
    EXPECT_LE(seen.size(), 3U) << seen;
    EXPECT_TRUE(first.osds.empty());
    EXPECT_EQ(lines_with(first.logs, "INFO[GLISSO_EXT_ONLINE]: iso_md5_hash=\"" + digest + "\"").size(), 1U);
    EXPECT_NE(test::gunzip_file(dir.path() + "/iso-cache").find(R"(,"hash":")" + digest + R"("})"), std::string::npos);

    const auto second = fakehost::run_in_child([&] { return poll_until_complete(iso, dir.path()); });
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(second.result.back(), nlohmann::json({2, 1}));
    EXPECT_EQ(lines_with(second.logs, "message=Loaded ISO MD5 hash from cache iso_md5_hash=\"" + digest + "\"").size(), 1U);
}

}  // namespace
}  // namespace game_reporter
