// The music player with a recording audio output: volumes, the order of stop, append and play,
// songs that cannot play, errors that end the thread, and dropping the player. Each scenario runs
// in a child process with the fake host's log and on-screen-message functions.

#include "jukebox/jukebox.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dolphin/logger.h"
#include "dolphin/osd.h"
#include "jukebox/disc.h"
#include "jukebox/disk_output_test_support.h"
#include "testing/fakehost/child_process.h"
#include "testing/music/disc_image.h"
#include "testing/music/fake_audio_sink.h"
#include "testing/music/hps_writer.h"

// The replacement below frees with free() what it took with malloc(); GCC cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every operator new of this program (the player's code is linked in) refuses requests of
// `g_refuse_from` bytes or more, as an allocation fails when memory runs out; the sanitizers'
// own operator new would end the process instead of throwing.
namespace {
std::atomic<std::size_t> g_refuse_from{SIZE_MAX};
}  // namespace

void* operator new(std::size_t size) {
    if (size >= g_refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// A device that plays at a rate of its own, as many do (44.1 kHz, 32 kHz, 22.05 kHz): when
// `g_device_rate` is set, every output this program opens asks SDL for that rate instead of the
// one requested, and SDL's disk driver then writes at that rate and reports it as the device's,
// exactly as SDL reports a real device's own rate to an output that allows a change of rate. The
// player's calls bind to this definition at link time; it hands on to SDL's.
namespace {
std::atomic<int> g_device_rate{0};
}  // namespace

extern "C" SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                                 SDL_AudioSpec* obtained, int allowed_changes) {
    using Open = SDL_AudioDeviceID (*)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int);
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "SDL_OpenAudioDevice"));
    SDL_AudioSpec asked = *desired;
    if (const int rate = g_device_rate.load(); rate != 0) asked.freq = rate;
    return real(device, iscapture, &asked, obtained, allowed_changes);
}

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

TEST(Jukebox, ASongWhoseBytesDoNotFitInMemoryIsSkipped) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    Disc disc = make_disc();
    disc.image.size = 0x10000000;
    disc.image.contents.erase(disc.image.contents.begin());  // the song moves below the end
    constexpr std::uint64_t kSong = 0x200000;
    disc.image.contents.push_back({kSong, disc.song.hps});
    disc.image.write_plain(path);
    constexpr std::uint64_t kHuge = 0x8000000;  // inside the image, more than memory allows here
    const auto run = fakehost::run_in_child([&] {
        start_host();
        g_refuse_from = 0x4000000;
        auto record = std::make_shared<SinkRecord>();
        nlohmann::json result;
        {
            auto j = Jukebox::create(path, 100, 100, {music_fixtures::fake_output(record)});
            j->start_song(0x1000000, kHuge);
            j->start_song(kSong, disc.song.hps.size());
            record->wait_for("play");
            result["same samples"] = record->samples_of(0) == disc.song.expected;
        }
        record->wait_for("closed");
        result["sink"] = lines_json(*record);
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["same samples"], true);
    EXPECT_EQ(run.result["sink"].size(), 6u) << run.result.dump();  // volume, stop, stop, append, play, closed
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_JUKEBOX]: message=Cannot play song: 134217728 bytes do not fit in memory."))
        << nlohmann::json(lines_of(run)).dump(1);
    for (const auto& line : lines_of(run)) EXPECT_EQ(line.find("thread encountered an error"), std::string::npos) << line;
}

// The real SDL output (its "dummy" driver) refuses what it cannot convert before SDL sees it: a
// rate SDL would take as negative, or one so low that SDL would make a buffer of gigabytes.
TEST(SdlAudioOutput, RefusesRatesAndChannelCountsOutsideItsBounds) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {0, 2, "unsupported sample rate 0 Hz"},
        {999, 2, "unsupported sample rate 999 Hz"},
        {1000, 2, ""},
        {32000, 1, ""},
        {384000, 2, ""},
        {384001, 2, "unsupported sample rate 384001 Hz"},
        {0x80000000u, 2, "unsupported sample rate 2147483648 Hz"},
        {32000, 0, "unsupported channel count 0"},
        {32000, 3, "unsupported channel count 3"},
    };
    const auto run = fakehost::run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        auto output = jukebox::open_sdl_audio_output({});
        if (!output) return nlohmann::json(output.error().text());
        nlohmann::json refusals = nlohmann::json::array();
        for (const auto& c : cases) {
            const auto appended = (*output)->append(std::make_unique<hps_audio::DecodedHpsAudioSource>(
                std::vector<std::int16_t>(64), std::nullopt, c.rate, c.channels));
            refusals.push_back(appended ? std::string() : appended.error().text());
        }
        return refusals;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(run.result.is_array()) << run.result.dump();
    ASSERT_EQ(run.result.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(run.result[i], cases[i].refusal) << cases[i].rate << " Hz, " << cases[i].channels << " channels";
}

// SDL's dummy driver gives one output at a time, as some real drivers do. A second output waits for
// the first to close; it gives up when none closes within its wait, and at once when its player is
// switched off meanwhile.
TEST(SdlAudioOutput, ASecondOutputWaitsForTheFirstToClose) {
    using std::chrono::milliseconds;
    const auto run = fakehost::run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const auto outcome = [](const common::Result<std::unique_ptr<jukebox::AudioSink>>& r) {
            return r ? std::string("opened") : r.error().text();
        };
        nlohmann::json result;
        auto first = jukebox::open_sdl_audio_output({});
        if (!first) return nlohmann::json(first.error().text());
        result["none closes"] = outcome(jukebox::open_sdl_audio_output({}, milliseconds(50)));

        std::stop_source switched_off;
        std::thread switcher([&] {
            std::this_thread::sleep_for(milliseconds(50));
            switched_off.request_stop();
        });
        const auto before = std::chrono::steady_clock::now();
        result["switched off"] = outcome(jukebox::open_sdl_audio_output(switched_off.get_token(), milliseconds(40000)));
        result["left before its wait ended"] = std::chrono::steady_clock::now() - before < milliseconds(20000);
        switcher.join();

        std::thread closer([&] {
            std::this_thread::sleep_for(milliseconds(50));
            first->reset();
        });
        result["the first closes"] = outcome(jukebox::open_sdl_audio_output({}, milliseconds(40000)));
        closer.join();
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({{"none closes", "Audio device already open"},
                                          {"switched off", "Audio device already open"},
                                          {"left before its wait ended", true},
                                          {"the first closes", "opened"}}));
}

// Stopping hands the largest stopped song's samples back, so that the next song is decoded into
// memory already in use rather than into tens of fresh megabytes.
TEST(SdlAudioOutput, StopHandsBackTheLargestStoppedSongsSamples) {
    const auto run = fakehost::run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        auto output = jukebox::open_sdl_audio_output({});
        if (!output) return nlohmann::json(output.error().text());
        nlohmann::json result;
        result["nothing stopped"] = (*output)->stop().capacity();
        std::vector<std::int16_t> small(64, 7), large(1 << 16, 7);
        const std::int16_t* const large_data = large.data();
        for (auto* samples : {&small, &large}) {
            const auto appended = (*output)->append(std::make_unique<hps_audio::DecodedHpsAudioSource>(
                std::move(*samples), std::size_t{0}, 32000, 2));
            if (!appended) return nlohmann::json(appended.error().text());
        }
        (*output)->play();
        const auto back = (*output)->stop();
        result["the large buffer"] = back.data() == large_data;
        result["its size"] = back.size();
        result["stopped again"] = (*output)->stop().capacity();
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({{"nothing stopped", 0}, {"the large buffer", true}, {"its size", 1 << 16},
                                          {"stopped again", 0}}));
}

// A song without a loop ends on its last sample at whatever rate the device plays: unconverted
// when the rates agree (every sample as it is, then silence), converted otherwise (as long as it
// should last at the device's rate, to within SDL's rounding, and up to its last level). The song
// rises to its end, so a lost tail shows as a lower last level or a shorter song. SDL's disk driver
// writes the output at the pace of real time.
struct RatePair {
    int device;
    std::uint32_t song;
};

void PrintTo(const RatePair& r, std::ostream* os) { *os << r.song << " Hz song on a " << r.device << " Hz device"; }

class SongEndAtDeviceRate : public ::testing::TestWithParam<RatePair> {};

TEST_P(SongEndAtDeviceRate, ASongWithoutLoopEndsOnItsLastSample) {
    const int device_rate = GetParam().device;
    const std::uint32_t song_rate = GetParam().song;
    constexpr std::size_t kFrames = 16100;
    std::vector<std::int16_t> samples(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double level = 0.1 + 0.8 * static_cast<double>(i) / (kFrames - 1);
        samples[2 * i] = static_cast<std::int16_t>(std::lround(level * 32767));
        samples[2 * i + 1] = static_cast<std::int16_t>(-std::lround(level * 16000));
    }
    const float last_left = static_cast<float>(samples[2 * kFrames - 2]) / 32767.0f;
    const float last_right = static_cast<float>(samples[2 * kFrames - 1]) / 32767.0f;
    const double expected_frames = static_cast<double>(kFrames) * device_rate / song_rate;
    fakehost::TempDir dir;
    const std::string raw = dir.path() + "/out.raw";

    const auto run = fakehost::run_in_child([&]() -> nlohmann::json {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        g_device_rate = device_rate;
        auto output = jukebox::open_sdl_audio_output({});
        if (!output) return {{"failed", output.error().text()}};
        const auto appended = (*output)->append(
            std::make_unique<hps_audio::DecodedHpsAudioSource>(std::move(samples), std::nullopt, song_rate, 2));
        if (!appended) return {{"failed", appended.error().text()}};
        (*output)->play();
        // Until the song and a tenth of a second after it are in the file.
        for (int i = 0; i < 12000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto out = jukebox::test::read_disk_output(raw);
            const auto start = jukebox::test::first_sound(out);
            if (start && out.size() / 2 > *start + static_cast<std::size_t>(expected_frames) + device_rate / 10) return {};
        }
        return {{"failed", "the song was not written out"}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_FALSE(run.result.contains("failed")) << run.result["failed"];

    const auto out = jukebox::test::read_disk_output(raw);
    const std::size_t start = *jukebox::test::first_sound(out);
    // The last frame at half the song's last level or above: where its end lies at any rate.
    const std::size_t end = jukebox::test::last_frame_at_least(out, start, last_left / 2);
    const double played = static_cast<double>(end - start + 1);
    if (device_rate == static_cast<int>(song_rate)) {
        EXPECT_EQ(played, static_cast<double>(kFrames));
        EXPECT_EQ(out[2 * end], last_left);
        EXPECT_EQ(out[2 * end + 1], last_right);
        EXPECT_EQ(out[2 * end + 2], 0.0f);
        EXPECT_EQ(out[2 * end + 3], 0.0f);
    } else {
        // SDL rounds each conversion down: a few frames; the rise over the last 16 frames is 0.1 %.
        EXPECT_NEAR(played, expected_frames, 4 + expected_frames / 2000);
        EXPECT_NEAR(out[2 * (end - 16)], last_left, last_left * 0.005f);
        EXPECT_NEAR(out[2 * (end - 16) + 1], last_right, -last_right * 0.005f);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SongEndAtDeviceRate,
                         ::testing::Values(RatePair{32000, 32000}, RatePair{22050, 32000}, RatePair{22050, 22050},
                                           RatePair{32000, 22050}, RatePair{44100, 32000}),
                         [](const auto& info) {
                             return "Device" + std::to_string(info.param.device) + "Song" + std::to_string(info.param.song);
                         });

// A character device has no size to check a length against: it is read a piece at a time.
// /dev/zero gives every byte asked for, and they are no song.
TEST(Jukebox, AFileOfUnknownSizeIsReadToTheLengthAsked) {
    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        auto [sender, receiver] = jukebox::Channel<jukebox::JukeboxMessage>::make();
        (void)sender.send(jukebox::StartSong{0x1000, 40u << 20});
        (void)sender.send(jukebox::Dropped{});
        jukebox::jukebox_thread_main(std::move(receiver), "/dev/zero", 100, 100, music_fixtures::fake_output(record));
        return lines_json(*record);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({"volume 0.8", "stop", "closed"}));
    EXPECT_EQ(lines_of(run), (std::vector<std::string>{"ERROR[GLISSO_EXT_JUKEBOX]: message=Failed to parse bytes into an "
                                                       "Hps. Cannot play song. error=InvalidMagicNumber"}));
}

// A disc image behind a loop device, as a real drive is read: the device's size comes from the
// device, not from the file system (which says 0).
class LoopDevice {
public:
    // The device's path, or why there is none on this machine.
    static std::expected<LoopDevice, std::string> attach(const std::string& image) {
        const auto r = fakehost::run_program({"losetup", "--find", "--show", "--read-only", image});
        if (r.exit_code != 0 || r.stdout_text.empty())
            return std::unexpected("losetup could not attach a loop device: " + r.stderr_text);
        return LoopDevice(r.stdout_text.substr(0, r.stdout_text.find('\n')));
    }
    LoopDevice(LoopDevice&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
    LoopDevice& operator=(LoopDevice&&) = delete;
    ~LoopDevice() {
        if (!path_.empty()) (void)fakehost::run_program({"losetup", "--detach", path_});
    }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    explicit LoopDevice(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

TEST(Jukebox, ASongPlaysFromAnImageOnABlockDevice) {
    fakehost::TempDir dir;
    const auto path = dir.path() + "/game.iso";
    const Disc disc = make_disc();
    music_fixtures::DiscImage image;
    image.size = 0x400000;
    constexpr std::uint64_t kSong = 0x100000;
    image.contents = {{kSong, disc.song.hps}};
    image.write_plain(path);
    auto device = LoopDevice::attach(path);
    if (!device) GTEST_SKIP() << device.error();

    auto file = jukebox::DiscFile::open(device->path());
    ASSERT_TRUE(file.has_value()) << file.error().text();
    const auto from_0x100 = file->remaining_from(0x100);
    const auto past_end = file->remaining_from(0x500000);
    ASSERT_TRUE(from_0x100.has_value() && past_end.has_value());
    EXPECT_EQ(*from_0x100, std::optional<std::uint64_t>(0x400000 - 0x100));
    EXPECT_EQ(*past_end, std::optional<std::uint64_t>(0));

    const auto run = fakehost::run_in_child([&] {
        start_host();
        auto record = std::make_shared<SinkRecord>();
        nlohmann::json result;
        {
            auto j = Jukebox::create(device->path(), 100, 100, {music_fixtures::fake_output(record)});
            if (!j) return nlohmann::json(debug_string(j.error()));
            j->start_song(kSong, disc.song.hps.size());
            record->wait_for("play");
            result["same samples"] = record->samples_of(0) == disc.song.expected;
            // Past the device's end: a read that cannot be filled, as with a file.
            j->start_song(0x400000 - 0x10, 0x11);
            result["thread ended"] = wait_for_player_thread_end();
        }
        result["sink"] = lines_json(*record);
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["same samples"], true) << run.result.dump() << nlohmann::json(lines_of(run)).dump(1);
    EXPECT_EQ(run.result["thread ended"], true);
    EXPECT_TRUE(has_line(run, "ERROR[GLISSO_EXT_JUKEBOX]: message=GlissoJukebox thread encountered an error: Failed to "
                              "read the ISO: failed to fill whole buffer error=IsoRead(Custom { message: \"failed to fill "
                              "whole buffer\" })"));
}

}  // namespace
