#pragma once
// The audio output the player thread plays through: the default output device with one mixing
// sink on it. Opening gives both at once (the player uses one sink); releasing the object ends its
// sound and closes the device.
//
// Threads: every call comes from the player thread; the output reads the appended sources on its
// own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/error.h"
#include "hps-audio/audio_source.h"

namespace jukebox {

class AudioSink {
public:
    virtual ~AudioSink() = default;

    // 1.0 leaves the samples unchanged.
    virtual void set_volume(float factor) = 0;
    // The sound that plays ends now and the queue empties; the sink stays usable, so a source
    // appended afterwards never overlaps the stopped one. Hands back the samples' buffer of a
    // stopped source (empty when there was none), for the next song to be decoded into.
    [[nodiscard]] virtual std::vector<std::int16_t> stop() = 0;
    // Queues `source` behind what plays. Refuses a source the output cannot convert (a sample rate
    // outside kMinSampleRate..kMaxSampleRate, or a channel count other than 1 or 2).
    [[nodiscard]] virtual common::Result<void> append(std::unique_ptr<hps_audio::DecodedHpsAudioSource> source) = 0;
    // Unpauses the sink.
    virtual void play() = 0;

    static constexpr std::uint32_t kMinSampleRate = 1000;
    static constexpr std::uint32_t kMaxSampleRate = 384000;
};

// Checks a source against what every output accepts; the error says why not.
[[nodiscard]] common::Result<void> check_playable(const hps_audio::DecodedHpsAudioSource& source);

// Opens the system's default output device with a sink on it; the error text says why not. An
// output that has to wait for another may give up once `switched_off` is requested: its player is
// no longer wanted.
using OpenAudioOutput = std::function<common::Result<std::unique_ptr<AudioSink>>(std::stop_token switched_off)>;

// SDL2's default output device. Initialises SDL's audio subsystem for as long as the sink lives and
// never touches the rest of SDL: the host may use SDL itself. Safe from any thread: SDL's audio
// set-up and tear-down take turns across the process. Where the driver gives one output at a time,
// the outputs still open in this process (players switched off, still ending) are waited for as
// long as one of them closes within `wait_for_earlier_output`, or until `switched_off`; the player
// thread calls this, never the emulator's.
[[nodiscard]] common::Result<std::unique_ptr<AudioSink>> open_sdl_audio_output(
    std::stop_token switched_off, std::chrono::milliseconds wait_for_earlier_output);
// The same with a wait far above the time a switched-off player takes to end (it ends after the
// song it may be reading and decoding).
inline constexpr std::chrono::milliseconds kWaitForEarlierOutput{10000};
[[nodiscard]] common::Result<std::unique_ptr<AudioSink>> open_sdl_audio_output(std::stop_token switched_off);

}  // namespace jukebox
