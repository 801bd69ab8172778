#pragma once
// The music player. The emulator tells it when the game starts a song (the song's byte offset and
// length on the game disc), stops the music and changes one of three volumes; the player reads the
// song's HPS stream from the disc image, decodes it and plays it on the default audio output,
// looping as the stream says.
//
// Threads: the calls of `Jukebox` run on the emulator's threads and only log and queue a message:
// they never wait for the player. The thread "GlissoJukebox" owns the disc image, the audio output
// and the volumes and handles the messages in sending order. It is detached: dropping the
// `Jukebox` tells it to end and does not wait. A thread that ended on an error is not restarted;
// later messages are dropped silently until the player is made anew.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "jukebox/audio_sink.h"
#include "jukebox/channel.h"
#include "jukebox/jukebox_error.h"

namespace jukebox {

// The volume settings; their names are what the log shows.
enum class VolumeType : std::uint8_t {
    Melee = 0,          // the game's music volume, full at 254
    DolphinSystem = 1,  // the emulator's system volume, full at 100
    DolphinMusic = 2,   // the emulator's music volume, full at 100
};
[[nodiscard]] const char* volume_type_name(VolumeType kind);

struct StartSong {
    std::uint64_t hps_offset;
    std::uint64_t hps_length;
};
struct StopMusic {};
struct SetVolume {
    std::uint8_t volume;
    VolumeType kind;
};
struct Dropped {};
using JukeboxMessage = std::variant<StartSong, StopMusic, SetVolume, Dropped>;

struct JukeboxOptions {
    // The audio output the thread opens; SDL2's default device unless a test gives another.
    OpenAudioOutput open_output = [](std::stop_token switched_off) { return open_sdl_audio_output(std::move(switched_off)); };
};

class Jukebox {
public:
    // Checks that the disc image is plain or CISO, then starts the thread. An unsupported image
    // also shows a red on-screen message.
    [[nodiscard]] static std::expected<Jukebox, JukeboxError> create(std::string iso_path,
                                                                     std::uint8_t initial_dolphin_system_volume,
                                                                     std::uint8_t initial_dolphin_music_volume,
                                                                     JukeboxOptions options = {});

    Jukebox(Jukebox&& other) noexcept : sender_(std::move(other.sender_)), switched_off_(std::move(other.switched_off_)) {
        other.sender_.reset();
    }
    Jukebox& operator=(Jukebox&&) = delete;
    // Tells the thread to end (logged); does not wait for it.
    ~Jukebox();

    void start_song(std::uint64_t hps_offset, std::uint64_t hps_length);
    void stop_music();
    void set_volume(VolumeType kind, std::uint8_t volume);

private:
    Jukebox(Channel<JukeboxMessage>::Sender sender, std::stop_source switched_off)
        : sender_(std::move(sender)), switched_off_(std::move(switched_off)) {}
    std::optional<Channel<JukeboxMessage>::Sender> sender_;
    // Requested when dropped, so that a thread still waiting for the audio output stops waiting.
    std::stop_source switched_off_;
};

// The body of the thread "GlissoJukebox": runs until `Dropped`, the loss of the sending end, or an
// error, which it logs. A player switched off before its audio output opened ends as at `Dropped`.
void jukebox_thread_main(Channel<JukeboxMessage>::Receiver receiver, std::string iso_path,
                         std::uint8_t dolphin_system_volume, std::uint8_t dolphin_music_volume,
                         OpenAudioOutput open_output, std::stop_token switched_off = {});

}  // namespace jukebox
