// Game reports from the exports to the loopback service: the report as the service receives it,
// the replay uploaded and decoded by real tools, match-status reports and the disc-image check
// words, on a device whose service client points at the stand-in.

#include <gtest/gtest.h>

#include <fstream>

#include "exi/device.h"
#include "ffi/glisso_extensions.h"
#include "game-reporter/test_support.h"

namespace {

using namespace std::chrono_literals;
using game_reporter::test::HttpsFake;
using game_reporter::test::LogWatch;

TEST(GameReportExports, ReportFlowsToTheServiceWithItsReplay) {
    // The fake answers each path's requests in the order listed. /graphql returns a status reply,
    // then the game-report reply naming the upload path, then a second status reply.
    const HttpsFake fake(nlohmann::json{
        {"/graphql",
         nlohmann::json::array(
             {{{"body", R"({"data":{"reportOnlineMatchStatus":true}})"}},
              {{"body", R"({"data":{"reportOnlineGame":{"success":true,"uploadUrl":"https://@HOST@/replays/1"}}})"}},
              {{"body", R"({"data":{"reportOnlineMatchStatus":true}})"}}})},
        {"/replays/1", {{"body", ""}}},
    });
    game_reporter::test::ensure_osd();
    const LogWatch watch;
    const fakehost::TempDir dir;
    const std::string image = dir.path() + "/game.iso";
    {
        std::ofstream out(image, std::ios::binary);
        // Writes a 50000-byte image of the repeating bytes 0 to 12, so md5sum gives the hash the
        // report must carry.
        for (int i = 0; i < 50000; ++i) out.put(static_cast<char>(i % 13));
    }
    const auto md5sum = fakehost::run_program({"md5sum", image});
    ASSERT_EQ(md5sum.exit_code, 0);

    // Default user options are used here. Releasing the device gives the raw handle the emulator
    // would hold, and glsrx_exi_device_destroy frees it.
    auto device = exi::GlissoEXIDevice::create_with({image, dir.path(), "3.1.0"}, fake.client(), {});
    auto* handle = reinterpret_cast<GlsrxExiDevice*>(device.release());

    IsoMd5CheckResult check{};
    // The check words are polled until kind reaches 2, and then result must be 1.
    ASSERT_TRUE(game_reporter::test::eventually([&] {
        check = glsrx_get_iso_md5_check(handle);
        return check.kind == 2;
    }));
    EXPECT_EQ(check.result, 1U);

    // The status report sent at once comes first: the service answers in turn.
    glsrx_exi_device_report_match_status(handle, "match-9", "started", 0x100);  // lowest byte 0: at once

    std::vector<std::uint8_t> replay(20000, 0x11);
    // The first byte differs from the rest, so a shifted or reordered upload would not decode to
    // the same raw bytes.
    replay[0] = 0x35;
    // The null, zero-length chunk takes the early return. The two 10000-byte halves must arrive
    // joined in order.
    glsrx_exi_device_reporter_push_replay_data(handle, nullptr, 0);
    glsrx_exi_device_reporter_push_replay_data(handle, replay.data(), 10000);
    glsrx_exi_device_reporter_push_replay_data(handle, replay.data() + 10000, 10000);

    GlsrxGameReport* report = glsrx_game_report_create("uid-1", "play-key-1", 0, "match-9", 3600, 2, 1, -1, 3, -1, 31);
    glsrx_game_report_add_player_report(report,
                                        glsrx_player_report_create("A", 0, 55.5, 2, 20, 1, 4, 0));
    glsrx_game_report_add_player_report(
        report, glsrx_player_report_create("B", 1, std::numeric_limits<double>::quiet_NaN(), 0, 9, 0, 4, -5));
    glsrx_exi_device_log_game_report(handle, report);
    // Waits for the replay PUT, so that the final status report follows the upload.
    ASSERT_TRUE(game_reporter::test::eventually(
        [&] { return game_reporter::test::requests_below(fake, "/replays/1").size() == 1; }));
    glsrx_exi_device_report_match_status(handle, "match-9", "ended", 1);
    glsrx_exi_device_destroy(handle);

    const auto requests = game_reporter::test::requests_below(fake, "/");
    // Exactly four requests: the first status report, the game report, the replay PUT and the
    // final status report.
    ASSERT_EQ(requests.size(), 4U);
    const auto body = [&](std::size_t i) { return nlohmann::json::parse(requests[i]["body"].get<std::string>()); };
    EXPECT_EQ(body(0)["variables"]["report"],
              nlohmann::json({{"fbUid", ""}, {"matchId", "match-9"}, {"playKey", ""}, {"status", "started"}}));
    const nlohmann::json game = body(1)["variables"]["report"];
    // isoHash is the first 32 characters of md5sum's output. nlohmann::json keeps object keys
    // sorted, so the dump has a fixed order.
    EXPECT_EQ(game.dump(),
              R"({"fbUid":"uid-1","gameDurationFrames":3600,"gameEndMethod":3,"gameIndex":2,"isoHash":")" +
                  md5sum.stdout_text.substr(0, 32) +
                  R"(","lrasInitiator":-1,"matchId":"match-9","mode":0,"playKey":"play-key-1","players":[)"
                  R"({"characterId":20,"colorId":1,"damageDone":55.5,"fbUid":"A","slotType":0,"startingPercent":0,)"
                  R"("startingStocks":4,"stocksRemaining":2},)"
                  R"({"characterId":9,"colorId":0,"damageDone":null,"fbUid":"B","slotType":1,"startingPercent":-5,)"
                  R"("startingStocks":4,"stocksRemaining":0}],"stageId":31,"tiebreakIndex":1,"winnerIdx":-1})");
    EXPECT_EQ(requests[2]["method"], "PUT");
    const auto decoded = game_reporter::test::decode_upload(requests[2]["body_hex"]);
    // The decoded upload must hold all 20000 pushed bytes in order, with empty metadata.
    EXPECT_EQ(decoded["raw"], game_reporter::test::hex(replay)) << decoded.dump().substr(0, 300);
    EXPECT_EQ(decoded["metadata"], nlohmann::json::object());
    EXPECT_EQ(body(3)["variables"]["report"]["status"], "ended");
    // Everything was sent before destroy returned.
    EXPECT_TRUE(game_reporter::test::has_line(watch, "Successfully executed status report request: ended"));
}

}  // namespace
