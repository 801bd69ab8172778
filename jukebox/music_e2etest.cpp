// Music through the library's exports, as the emulator plays it: songs from plain and CISO disc
// images through SDL's "disk" audio driver, whose output sox measures (level and pitch of each
// channel); and switching the player on and off beside a host that uses SDL itself.

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "jukebox/disk_output_test_support.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"
#include "testing/music/disc_image.h"
#include "testing/music/hps_writer.h"

// The leak checker of g++ 12 misreads the dynamic TLS of threads that code in a dlopen()ed library
// started (the decoding pool's, alive until exit) and crashes; it skips TLS when told to. What only
// TLS points at then looks lost: thread_local destructor records and the loader's maps. SDL also
// keeps its device list until the last user of its audio quits, and the host here never does.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libSDL2\nleak:_dl_map_object_deps\nleak:__cxa_thread_atexit_impl\n";
}

// The library's players quit SDL's audio through the host's SDL, and this program's own
// SDL_QuitSubSystem (exported, so the library binds to it) counts those quits and wakes a test
// that waits for one: the wait a host has for a player to let go of SDL, in an order a thread
// checker sees (a thread's name leaving /proc carries none).
namespace {
// Never destroyed: a detached player may still quit SDL's audio while the process exits.
struct AudioQuits {
    std::mutex lock;
    std::condition_variable quit;
    int count = 0;
};
AudioQuits& audio_quits() {
    static auto* const state = new AudioQuits;
    return *state;
}
}  // namespace

extern "C" void SDL_QuitSubSystem(Uint32 flags) {
    static const auto real = reinterpret_cast<void (*)(Uint32)>(::dlsym(RTLD_NEXT, "SDL_QuitSubSystem"));
    real(flags);
    if ((flags & SDL_INIT_AUDIO) == 0) return;
    AudioQuits& quits = audio_quits();
    std::lock_guard lock(quits.lock);
    ++quits.count;
    quits.quit.notify_all();
}

namespace fakehost {
namespace {

// Waits until SDL's audio has been quit `count` times in this process.
bool wait_for_audio_quits(int count) {
    AudioQuits& quits = audio_quits();
    std::unique_lock lock(quits.lock);
    return quits.quit.wait_for(lock, std::chrono::seconds(30), [&] { return quits.count >= count; });
}

struct RawDeviceConfig {
    alignas(8) unsigned char bytes[32] = {};
    RawDeviceConfig(const char* iso, const char* folder, const char* semver, GlsrxOsdAddMsgFn osd) {
        std::memcpy(bytes + 0, &iso, 8);
        std::memcpy(bytes + 8, &folder, 8);
        std::memcpy(bytes + 16, &semver, 8);
        std::memcpy(bytes + 24, &osd, 8);
    }
    [[nodiscard]] const ExiDeviceConfig* get() const { return reinterpret_cast<const ExiDeviceConfig*>(bytes); }
};

bool wait_for_player_thread_end(int polls = 2000) {
    for (int i = 0; i < polls; ++i) {
        const auto names = thread_names();
        if (std::find(names.begin(), names.end(), "GlissoJukebox") == names.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The jukebox's log lines, without time and source place.
std::vector<std::string> jukebox_lines(const ChildRun& run) {
    std::vector<std::string> out;
    for (const auto& r : run.logs) {
        if (r.line.find("Jukebox") == std::string::npos && r.line.find("song") == std::string::npos &&
            r.line.find("volume") == std::string::npos && r.line.find("music") == std::string::npos)
            continue;
        const auto at = r.line.find(' ', r.line.find(' ') + 1);
        out.push_back(r.line.substr(at + 1, r.line.size() - at - 3));
    }
    return out;
}

constexpr std::uint64_t kSongOffset = 0x3F2A1840;

struct Measured {
    double rms;
    double frequency;
};

// sox's "stat" of one channel of the disk driver's output (48 kHz stereo float), from the first
// sound on for half a second.
Measured measure(const std::string& raw, int channel) {
    const auto sox = run_program({"sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2", raw,
                                  "-n", "remix", std::to_string(channel), "silence", "1", "0.01", "1%", "trim", "0", "0.5",
                                  "stat"});
    EXPECT_EQ(sox.exit_code, 0) << sox.stderr_text;
    std::smatch m;
    Measured out{-1, -1};
    if (std::regex_search(sox.stderr_text, m, std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))"))) out.rms = std::stod(m[1]);
    if (std::regex_search(sox.stderr_text, m, std::regex(R"(Rough\s+frequency:\s+([0-9]+))")))
        out.frequency = std::stod(m[1]);
    return out;
}

class MusicThroughExports : public ::testing::TestWithParam<const char*> {};

TEST_P(MusicThroughExports, ASongPlaysAtItsPitchAndVolume) {
    const std::string kind = GetParam();
    TempDir dir;
    const std::uint32_t rate = 32000;
    // One second of each sine: a whole number of periods, so the loop back to the start is seamless.
    const auto left = music_fixtures::sine(440.0, rate, 0.5, rate);
    const auto right = music_fixtures::sine(1000.0, rate, 0.25, rate);
    const auto song = music_fixtures::encode_song(left, right, rate, 400, std::size_t{0});
    music_fixtures::DiscImage disc;
    disc.contents = {{kSongOffset, song.hps}};
    const std::string iso = dir.path() + "/game." + kind;
    if (kind == "iso") disc.write_plain(iso);
    else disc.write_ciso(iso, 0x200000);
    const std::string raw = dir.path() + "/out.raw";

    const auto run = run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        const auto& lib = Library::load();
        start_logging(lib);
        const RawDeviceConfig config(iso.c_str(), dir.path().c_str(), "3.1.0", &osd_to_first);
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(config.get());
        lib.glsrx_exi_device_configure_jukebox(device, 1, 100, 100);
        lib.glsrx_jukebox_start_song(device, kSongOffset, song.hps.size());
        // Measured below: half a second from the first sound on, and a tenth more.
        const bool written = jukebox::test::wait_for_sound(raw, 48000 * 6 / 10);
        lib.glsrx_exi_device_destroy(device);
        return nlohmann::json{{"written", written}, {"thread ended", wait_for_player_thread_end()}};
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.result["written"], true) << "the song was not written out";
    EXPECT_EQ(run.result["thread ended"], true);
    EXPECT_EQ(jukebox_lines(run), (std::vector<std::string>{
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Initializing Glisso Jukebox",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Start song. Offset: 0x3f2a1840, Length: " +
                                          std::to_string(song.hps.size()),
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Dropping Glisso Jukebox",
                                  }));

    // Full volume is 0.8 of the samples: RMS of a sine of amplitude a is a × 0.8 ÷ √2.
    const auto l = measure(raw, 1);
    const auto r = measure(raw, 2);
    EXPECT_NEAR(l.rms, 0.5 * 0.8 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(r.rms, 0.25 * 0.8 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(l.frequency, 440.0, 15.0);
    EXPECT_NEAR(r.frequency, 1000.0, 30.0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCiso, MusicThroughExports, ::testing::Values("iso", "ciso"));

// A song without a loop, through SDL's "disk" driver at 48 kHz: it lasts as long as it should at
// the device's rate and plays up to its last sample (it rises to its end, so any loss shows as a
// lower last level).
class SongEnd : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SongEnd, ASongWithoutLoopPlaysToItsLastSample) {
    const std::uint32_t rate = GetParam();
    TempDir dir;
    constexpr std::size_t kFrames = 16100;  // whole ADPCM frames: no padding after the last sample
    std::vector<std::int16_t> left(kFrames), right(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double level = 0.1 + 0.8 * static_cast<double>(i) / (kFrames - 1);
        left[i] = static_cast<std::int16_t>(std::lround(level * 32767));
        right[i] = static_cast<std::int16_t>(-std::lround(level * 16000));
    }
    const auto song = music_fixtures::encode_song(left, right, rate, 50);
    ASSERT_EQ(song.expected.size(), 2 * kFrames);
    music_fixtures::DiscImage disc;
    disc.size = 0x400000;
    disc.contents = {{0x100000, song.hps}};
    const std::string iso = dir.path() + "/game.iso";
    disc.write_plain(iso);
    const std::string raw = dir.path() + "/out.raw";
    const double expected_frames = static_cast<double>(kFrames) * 48000 / rate;

    const auto run = run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        const auto& lib = Library::load();
        start_logging(lib);
        const RawDeviceConfig config(iso.c_str(), dir.path().c_str(), "3.1.0", &osd_to_first);
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(config.get());
        lib.glsrx_exi_device_configure_jukebox(device, 1, 100, 100);
        lib.glsrx_jukebox_start_song(device, 0x100000, song.hps.size());
        // The disk driver writes at the pace of real time: wait until the song and a tenth of a
        // second after it are in the file.
        const bool written = jukebox::test::wait_for_sound(raw, static_cast<std::size_t>(expected_frames) + 4800);
        lib.glsrx_exi_device_destroy(device);
        return nlohmann::json(written);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.result, true) << "the song was not written out";

    const auto out = jukebox::test::read_disk_output(raw);
    const std::size_t start = *jukebox::test::first_sound(out);
    // The last frame at half the song's last level or above: where its end lies at any rate.
    const float full = 0.8f;  // the volume at 100 and 100
    const float last_left = static_cast<float>(song.expected[2 * kFrames - 2]) / 32767.0f * full;
    const std::size_t end = jukebox::test::last_frame_at_least(out, start, last_left / 2);
    const double played = static_cast<double>(end - start + 1);
    if (rate == 48000) {
        // No conversion: every sample comes through as it is.
        EXPECT_EQ(played, static_cast<double>(kFrames));
        EXPECT_EQ(out[2 * end], last_left);
        EXPECT_EQ(out[2 * end + 1], static_cast<float>(song.expected[2 * kFrames - 1]) / 32767.0f * full);
        EXPECT_EQ(out[2 * end + 2], 0.0f);
    } else {
        // Converted: the length within a few frames (SDL rounds each conversion down), and the
        // level just before the end within 0.5 % of the last sample's (the rise over those
        // frames is 0.1 %).
        EXPECT_NEAR(played, expected_frames, 4 + expected_frames / 2000) << rate << " Hz";
        EXPECT_NEAR(out[2 * (end - 16)], last_left, last_left * 0.005f) << rate << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SongEnd, ::testing::Values(32000u, 22050u, 48000u));

TEST(JukeboxExports, OnOffTwiceAndUnsupportedImagesLeaveTheHostsSdlAlone) {
    TempDir dir;
    music_fixtures::DiscImage disc;
    disc.size = 0x100000;
    const std::string iso = dir.path() + "/game.iso";
    disc.write_plain(iso);
    const std::string bad = dir.path() + "/notes.txt";
    music_fixtures::write_at(bad, 0, std::vector<std::uint8_t>(64, 'x'));

    const auto run = run_in_child([&] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        nlohmann::json result;
        // The host uses SDL's audio itself.
        result["host init"] = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        const auto& lib = Library::load();
        start_logging(lib);
        const RawDeviceConfig config(iso.c_str(), dir.path().c_str(), "3.1.0", &osd_to_first);
        GlsrxExiDevice* device = lib.glsrx_exi_device_create(config.get());
        // Off: nothing happens and nothing is logged.
        lib.glsrx_exi_device_configure_jukebox(device, 0, 100, 100);
        lib.glsrx_jukebox_start_song(device, 0, 100);
        lib.glsrx_jukebox_stop_music(device);
        lib.glsrx_jukebox_set_melee_music_volume(device, 1);
        lib.glsrx_jukebox_set_dolphin_system_volume(device, 2);
        lib.glsrx_jukebox_set_dolphin_music_volume(device, 3);
        // On twice, with volumes, then off.
        lib.glsrx_exi_device_configure_jukebox(device, 1, 100, 100);
        lib.glsrx_exi_device_configure_jukebox(device, 1, 10, 10);
        lib.glsrx_jukebox_set_melee_music_volume(device, 200);
        lib.glsrx_jukebox_set_dolphin_system_volume(device, 20);
        lib.glsrx_jukebox_set_dolphin_music_volume(device, 30);
        lib.glsrx_jukebox_stop_music(device);
        lib.glsrx_exi_device_configure_jukebox(device, 0, 0, 0);
        // The player closes its output and quits SDL's audio as it ends.
        result["output closed"] = wait_for_audio_quits(1);
        result["thread ended"] = wait_for_player_thread_end();
        result["host still has audio"] = SDL_WasInit(SDL_INIT_AUDIO) != 0;
        lib.glsrx_exi_device_destroy(device);

        const RawDeviceConfig bad_config(bad.c_str(), dir.path().c_str(), "3.1.0", &osd_to_first);
        GlsrxExiDevice* second = lib.glsrx_exi_device_create(bad_config.get());
        lib.glsrx_exi_device_configure_jukebox(second, 1, 100, 100);
        lib.glsrx_jukebox_start_song(second, 0, 100);
        lib.glsrx_exi_device_destroy(second);
        result["no player thread at the end"] = wait_for_player_thread_end();
        result["threads"] = thread_names();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return result;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["host init"], true);
    EXPECT_EQ(run.result["output closed"], true);
    EXPECT_EQ(run.result["thread ended"], true);
    EXPECT_EQ(run.result["host still has audio"], true);
    EXPECT_EQ(run.result["no player thread at the end"], true) << run.result["threads"].dump();
    EXPECT_EQ(jukebox_lines(run), (std::vector<std::string>{
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Initializing Glisso Jukebox",
                                      "WARN[GLISSO_EXT_ONLINE]: message=Jukebox is already active",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Change Melee volume: 200",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Change DolphinSystem volume: 20",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Change DolphinMusic volume: 30",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Stop music",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Dropping Glisso Jukebox",
                                      "INFO[GLISSO_EXT_JUKEBOX]: message=Initializing Glisso Jukebox",
                                      "ERROR[GLISSO_EXT_ONLINE]: message=Failed to start Jukebox error=UnsupportedIso",
                                  }));
    ASSERT_EQ(run.osds.size(), 1u);
    EXPECT_EQ(run.osds[0].text, "\nYour ISO is not supported by Glisso Jukebox. Music will not play.");
    EXPECT_EQ(run.osds[0].duration_ms, 10000u);
}

// The emulator switching its music setting off and on quickly while its game thread starts songs
// and changes volumes: every player thread sets SDL's audio up and tears it down on its own, with
// the previous one's possibly still going.
TEST(JukeboxExports, SwitchingOffAndOnWhileAnotherThreadPlaysNeverCrashes) {
    TempDir dir;
    const std::uint32_t rate = 32000;
    const auto song = music_fixtures::encode_song(music_fixtures::sine(440.0, rate, 0.5, 3200),
                                                  music_fixtures::sine(660.0, rate, 0.5, 3200), rate, 50, std::size_t{0});
    music_fixtures::DiscImage disc;
    disc.size = 0x400000;
    disc.contents = {{0x200000, song.hps}};
    const std::string iso = dir.path() + "/game.iso";
    disc.write_plain(iso);
    // Switched off at once, as a loop on the host's setting would: players pile up at every step of
    // their lives. Then paced from 0 to 3 ms apart, as a person toggling it quickly.
    constexpr int kTightCycles = 3000;
    constexpr int kPacedCycles = 200;
    constexpr int kCycles = kTightCycles + kPacedCycles;

    const auto run = run_in_child(
        [&] {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            const auto& lib = Library::load();
            start_logging(lib);
            const RawDeviceConfig config(iso.c_str(), dir.path().c_str(), "3.1.0", &osd_to_first);
            GlsrxExiDevice* device = lib.glsrx_exi_device_create(config.get());
            std::atomic<bool> switching{true};
            std::thread game([&] {
                for (std::uint8_t v = 0; switching.load(); ++v) {
                    lib.glsrx_jukebox_start_song(device, 0x200000, song.hps.size());
                    lib.glsrx_jukebox_set_melee_music_volume(device, v);
                    lib.glsrx_jukebox_set_dolphin_system_volume(device, v);
                    lib.glsrx_jukebox_set_dolphin_music_volume(device, v);
                    if (v % 4 == 0) lib.glsrx_jukebox_stop_music(device);
                    // Paced like a game's menus, so that the players' queues do not pile up songs.
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            for (int i = 0; i < kCycles; ++i) {
                lib.glsrx_exi_device_configure_jukebox(device, 1, 100, 100);
                if (i >= kTightCycles) std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
                lib.glsrx_exi_device_configure_jukebox(device, 0, 0, 0);
            }
            switching = false;
            game.join();
            lib.glsrx_exi_device_destroy(device);
            nlohmann::json result;
            result["player threads ended"] = wait_for_player_thread_end(24000);
            // Every player quit what it initialised: SDL's audio is down again.
            result["audio still initialised"] = SDL_WasInit(SDL_INIT_AUDIO) != 0;
            return result;
        },
        std::chrono::minutes(8));
    ASSERT_EQ(run.signal, 0) << run.stderr_text.substr(0, 6000);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text.substr(0, 6000);
    EXPECT_EQ(run.result["player threads ended"], true);
    EXPECT_EQ(run.result["audio still initialised"], false);
    int started = 0, dropped = 0;
    for (const auto& line : jukebox_lines(run)) {
        started += line == "INFO[GLISSO_EXT_JUKEBOX]: message=Initializing Glisso Jukebox";
        dropped += line == "INFO[GLISSO_EXT_JUKEBOX]: message=Dropping Glisso Jukebox";
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
        EXPECT_EQ(line.find("Failed to notify"), std::string::npos) << line;
    }
    EXPECT_EQ(started, kCycles);
    EXPECT_EQ(dropped, kCycles);
}

}  // namespace
}  // namespace fakehost
