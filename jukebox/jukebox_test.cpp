// The music player with a recording audio output: volumes, the order of stop, append and play,
// songs that cannot play, errors that end the thread, and dropping the player. Each scenario runs
// in a child process with the fake host's log and on-screen-message functions.

#include "jukebox/jukebox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "dolphin/logger.h"
#include "dolphin/osd.h"
#include "testing/fakehost/child_process.h"
#include "testing/music/disc_image.h"
#include "testing/music/fake_audio_sink.h"
#include "testing/music/hps_writer.h"

namespace {

using jukebox::Jukebox;
using jukebox::VolumeType;
using music_fixtures::SinkRecord;

void start_host() {
    dolphin_logger::init(&fakehost::log_to_first);
    dolphin_logger::register_container("GLISSO_EXT_ONLINE", fakehost::kOnlineLogType, 1, 4);
    dolphin_logger::register_container("GLISSO_EXT_JUKEBOX", fakehost::kJukeboxLogType, 1, 4);
    dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", fakehost::kDependenciesLogType, 1, 4);
    dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
}

// The log lines without their time and source place: "LEVEL[TARGET]: fields".
std::vector<std::string> lines_of(const fakehost::ChildRun& run) {
    std::vector<std::string> out;
    for (const auto& r : run.logs) {
        const auto at = r.line.find(' ', r.line.find(' ') + 1);
        out.push_back(r.line.substr(at + 1, r.line.size() - at - 3));  // without " \n"
    }
    return out;
}

bool has_line(const fakehost::ChildRun& run, const std::string& text) {
    for (const auto& l : lines_of(run))
        if (l == text) return true;
    return false;
}

// A looping song of sines, and a disc that holds it at kSongOffset, a song with a bad frame at
// kBadFrameOffset and bytes that are no song at kNotASongOffset.
constexpr std::uint64_t kSongOffset = 0x4A0000C0;
constexpr std::uint64_t kBadFrameOffset = 0x0DEAD000;
constexpr std::uint64_t kNotASongOffset = 0x100;

struct Disc {
    music_fixtures::EncodedSong song;
    std::vector<std::uint8_t> bad_frame_song;
    music_fixtures::DiscImage image;
};

Disc make_disc() {
    Disc d;
    const auto left = music_fixtures::sine(440.0, 32000, 0.5, 4000);
    const auto right = music_fixtures::sine(660.0, 32000, 0.25, 4000);
    d.song = music_fixtures::encode_song(left, right, 32000, 50, std::size_t{1});
    music_fixtures::HpsSpec bad;
    bad.blocks.resize(1);
    bad.blocks[0].frames = {music_fixtures::raw_frame(0x00), music_fixtures::raw_frame(0x85)};
    d.bad_frame_song = music_fixtures::write_hps(bad);
    d.image.contents = {{kSongOffset, d.song.hps}, {kBadFrameOffset, d.bad_frame_song}, {kNotASongOffset, {1, 2, 3, 4}}};
    return d;
}

nlohmann::json lines_json(SinkRecord& record) { return record.lines(); }

// The player thread is detached: wait until the OS no longer lists it.
bool wait_for_player_thread_end() {
    for (int i = 0; i < 2000; ++i) {
        const auto names = fakehost::thread_names();
        if (std::find(names.begin(), names.end(), "GlissoJukebox") == names.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Jukebox, VolumesCombineAsSystemTimesMeleeTimesMusic) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    make_disc().image.write_plain(path);
    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        {
            auto j = Jukebox::create(path, 100, 50, {music_fixtures::fake_output(record)});
            if (!j) return nlohmann::json(debug_string(j.error()));
            j->set_volume(VolumeType::Melee, 127);
            j->set_volume(VolumeType::DolphinSystem, 150);
            j->set_volume(VolumeType::DolphinMusic, 100);
            j->set_volume(VolumeType::Melee, 255);
            j->set_volume(VolumeType::DolphinSystem, 0);
        }
        record->wait_for("closed");
        return lines_json(*record);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({"volume 0.4", "volume 0.2", "volume 0.2", "volume 0.4", "volume 0.8",
                                          "volume 0", "closed"}));
    const std::vector<std::string> expected_logs{
        "INFO[GLISSO_EXT_JUKEBOX]: message=Initializing Glisso Jukebox",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Change Melee volume: 127",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Change DolphinSystem volume: 150",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Change DolphinMusic volume: 100",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Change Melee volume: 255",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Change DolphinSystem volume: 0",
        "INFO[GLISSO_EXT_JUKEBOX]: message=Dropping Glisso Jukebox",
    };
    EXPECT_EQ(lines_of(run), expected_logs);
    for (const auto& r : run.logs) EXPECT_EQ(r.log_type, fakehost::kJukeboxLogType);
}

TEST(Jukebox, SongsStopThePreviousOneAndBadSongsAreSkipped) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    const Disc disc = make_disc();
    disc.image.write_plain(path);
    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        nlohmann::json result;
        {
            auto j = Jukebox::create(path, 100, 100, {music_fixtures::fake_output(record)});
            j->start_song(kSongOffset, disc.song.hps.size());
            j->start_song(kNotASongOffset, 0x200);
            j->start_song(kBadFrameOffset, disc.bad_frame_song.size());
            j->stop_music();
            j->start_song(kSongOffset, disc.song.hps.size());
            record->wait_for("play", 2);
            result["same samples"] = record->samples_of(0) == disc.song.expected && record->samples_of(1) == disc.song.expected;
        }
        record->wait_for("closed");
        result["sink"] = lines_json(*record);
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto append = fmt::format("append 32000 Hz {} samples loop {}", disc.song.expected.size(),
                                    disc.song.expected_loop_start);
    EXPECT_EQ(run.result["sink"], nlohmann::json({"volume 0.8", "stop", append, "play", "stop", "stop", "stop", "stop",
                                                  append, "play", "closed"}));
    EXPECT_EQ(run.result["same samples"], true);
    EXPECT_TRUE(has_line(run, fmt::format("INFO[GLISSO_EXT_JUKEBOX]: message=Start song. Offset: 0x4a0000c0, Length: {}",
                                          disc.song.hps.size())));
    EXPECT_TRUE(has_line(run, "INFO[GLISSO_EXT_JUKEBOX]: message=Stop music"));
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_JUKEBOX]: message=Failed to parse bytes into an Hps. Cannot play song. "
                              "error=InvalidMagicNumber"));
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_JUKEBOX]: message=Failed to decode hps into audio. Cannot play song. "
                              "error=InvalidCoefficientIndex(8)"));
    ASSERT_EQ(run.osds.size(), 1u);
    EXPECT_EQ(run.osds[0].text, "Invalid music data found in ISO. This music will not play.");
    EXPECT_EQ(run.osds[0].argb, 0xFFFF0000u);
    EXPECT_EQ(run.osds[0].duration_ms, 5000u);
    EXPECT_EQ(run.osds[0].thread, "GlissoJukebox");
}

TEST(Jukebox, CisoBlocksTheImageDoesNotStoreSkipTheSong) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.ciso";
    const Disc disc = make_disc();
    const std::uint32_t block = 0x200000;
    disc.image.write_ciso(path, block, {kBadFrameOffset / block});
    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        nlohmann::json result;
        {
            auto j = Jukebox::create(path, 100, 100, {music_fixtures::fake_output(record)});
            j->start_song(kBadFrameOffset, disc.bad_frame_song.size());
            j->start_song(kSongOffset, disc.song.hps.size());
            record->wait_for("play");
            result["same samples"] = record->samples_of(0) == disc.song.expected;
        }
        record->wait_for("closed");
        result["sink"] = lines_json(*record);
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["same samples"], true);
    EXPECT_EQ(run.result["sink"].size(), 6u) << run.result.dump();
    EXPECT_TRUE(has_line(run, "WARN[GLISSO_EXT_JUKEBOX]: message=0xdead000 has no corresponding offset in the ISO. "
                              "Cannot play song."));
    EXPECT_TRUE(run.osds.empty());
}

TEST(Jukebox, ThreadEndingErrorsAreLoggedAndLaterMessagesAreLost) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    music_fixtures::DiscImage small;
    small.size = 0x100000;
    small.write_plain(path);
    struct Case {
        const char* name;
        std::string output_failure;
        std::uint64_t offset;
        std::uint64_t length;
        std::string error_line;
    } cases[] = {
        {"a length past the end of the image", "", 0xFFF00, 0x101,
         "ERROR[GLISSO_EXT_JUKEBOX]: message=GlissoJukebox thread encountered an error: Failed to read the ISO: failed "
         "to fill whole buffer error=IsoRead(Custom { message: \"failed to fill whole buffer\" })"},
        {"a length no memory could hold", "", 0, UINT64_MAX,
         "ERROR[GLISSO_EXT_JUKEBOX]: message=GlissoJukebox thread encountered an error: Failed to read the ISO: failed "
         "to fill whole buffer error=IsoRead(Custom { message: \"failed to fill whole buffer\" })"},
        {"no audio output", "no audio device", 0, 0,
         "ERROR[GLISSO_EXT_JUKEBOX]: message=GlissoJukebox thread encountered an error: Unable to get an audio device "
         "handle: no audio device error=AudioDevice(\"no audio device\")"},
    };
    for (const auto& c : cases) {
        const auto run = fakehost::run_in_child([&] {
            start_host();
            auto record = std::make_shared<SinkRecord>();
            {
                auto j = Jukebox::create(path, 100, 100, {music_fixtures::fake_output(record, c.output_failure)});
                j->start_song(c.offset, c.length);
                if (!wait_for_player_thread_end()) return nlohmann::json("the thread did not end");
                j->stop_music();
            }
            return lines_json(*record);
        });
        ASSERT_EQ(run.exit_code, 0) << c.name << run.stderr_text;
        EXPECT_TRUE(has_line(run, c.error_line)) << c.name << "\n" << nlohmann::json(lines_of(run)).dump(1);
        const auto lines = lines_of(run);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "INFO[GLISSO_EXT_JUKEBOX]: message=Dropping Glisso Jukebox") << c.name;
        EXPECT_EQ(lines.back(),
                  "WARN[GLISSO_EXT_JUKEBOX]: message=Failed to notify child thread that Jukebox is dropping: sending on a "
                  "closed channel")
            << c.name;
    }
}

TEST(Jukebox, StartFailures) {
    fakehost::TempDir dir;
    const auto unsupported = dir.path() + "/not-a-disc.bin";
    music_fixtures::write_at(unsupported, 0, std::vector<std::uint8_t>(0x40, 0x11));
    const auto fifo = dir.path() + "/fifo.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto tiny = dir.path() + "/tiny.iso";
    music_fixtures::write_at(tiny, 0, {'C', 'I', 'S', 'O'});
    struct Case {
        std::string path;
        std::string debug;
        std::string display;
        bool osd;
    } cases[] = {
        {unsupported, "UnsupportedIso", "The provided game file is not supported", true},
        {dir.path() + "/missing.iso", "GenericIO(Os { code: 2, message: \"No such file or directory\" })",
         "No such file or directory (os error 2)", false},
        {tiny, "IsoRead(Custom { message: \"failed to fill whole buffer\" })", "Failed to read the ISO: failed to fill whole buffer",
         false},
        {dir.path(), "IsoRead(Os { code: 21, message: \"Is a directory\" })", "Failed to read the ISO: Is a directory (os error 21)",
         false},
        // Nobody writes to it: opening does not wait, and it cannot be read at an offset.
        {fifo, "IsoSeek(Os { code: 29, message: \"Illegal seek\" })", "Failed to seek the ISO: Illegal seek (os error 29)",
         false},
    };
    for (const auto& c : cases) {
        const auto run = fakehost::run_in_child([&] {
            start_host();
            auto j = Jukebox::create(c.path, 100, 100, {music_fixtures::fake_output(std::make_shared<SinkRecord>())});
            if (j) return nlohmann::json("started");
            return nlohmann::json({debug_string(j.error()), j.error().display()});
        });
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(run.result, nlohmann::json({c.debug, c.display})) << c.path;
        ASSERT_EQ(run.osds.size(), c.osd ? 1u : 0u) << c.path;
        if (c.osd) {
            EXPECT_EQ(run.osds[0].text, "\nYour ISO is not supported by Glisso Jukebox. Music will not play.");
            EXPECT_EQ(run.osds[0].argb, 0xFFFF0000u);
            EXPECT_EQ(run.osds[0].duration_ms, 10000u);
        }
        for (const auto& name : fakehost::thread_names()) EXPECT_NE(name, "GlissoJukebox");
    }
}

TEST(Jukebox, AThreadWhoseSenderIsGoneEndsWithThatError) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    make_disc().image.write_plain(path);
    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        auto [sender, receiver] = jukebox::Channel<jukebox::JukeboxMessage>::make();
        { auto gone = std::move(sender); }
        jukebox::jukebox_thread_main(std::move(receiver), path, 100, 100, music_fixtures::fake_output(record));
        return lines_json(*record);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({"volume 0.8", "closed"}));
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_JUKEBOX]: message=GlissoJukebox thread encountered an error: The channel "
                              "sender has disconnected, implying no further messages will be received. "
                              "error=ChannelSenderDisconnected"));
}

}  // namespace
