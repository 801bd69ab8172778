// The thread "GlissoJukebox": the audio output, the disc image and the volumes are its own; it
// handles one message at a time in sending order.

#include <algorithm>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "dolphin/log.h"
#include "dolphin/osd.h"
#include "hps-audio/decoder.h"
#include "hps-audio/hps.h"
#include "jukebox/disc.h"
#include "jukebox/jukebox.h"

namespace jukebox {
namespace {

using Kind = JukeboxError::Kind;

JukeboxError from_disc(const DiscError& e) {
    return JukeboxError(e.kind == DiscError::Kind::Seek ? Kind::IsoSeek : Kind::IsoRead, e.cause);
}

// How much of a song is read at a time from a file whose size is unknown.
constexpr std::uint64_t kUnknownSizePiece = 16 << 20;

float fraction(std::uint8_t volume, float full) { return std::min(1.0f, static_cast<float>(volume) / full); }

class Player {
public:
    Player(std::unique_ptr<AudioSink> sink, DiscFile file, std::optional<CisoLayout> layout, std::uint8_t system,
           std::uint8_t music)
        : sink_(std::move(sink)),
          file_(std::move(file)),
          layout_(std::move(layout)),
          system_(fraction(system, 100.0f)),
          music_(fraction(music, 100.0f)) {
        sink_->set_volume(music_ * system_ * 0.8f);
    }

    void set_volume(const SetVolume& m) {
        switch (m.kind) {
            case VolumeType::Melee: melee_ = fraction(m.volume, 254.0f); break;
            case VolumeType::DolphinSystem: system_ = fraction(m.volume, 100.0f); break;
            case VolumeType::DolphinMusic: music_ = fraction(m.volume, 100.0f); break;
        }
        sink_->set_volume(system_ * melee_ * music_ * 0.8f);
    }

    void stop() { (void)sink_->stop(); }

    // Failures of this song alone are logged here and skip it; a failure of the disc image ends
    // the thread.
    std::expected<void, JukeboxError> start_song(const StartSong& m) {
        // The stopped song's buffer takes the new song's samples: tens of megabytes that need not
        // be allocated and faulted in again.
        std::vector<std::int16_t> reusable = sink_->stop();
        const auto position = map_disc_offset(layout_, m.hps_offset);
        if (!position) {
            logging::warn(logging::GLISSO_EXT_JUKEBOX,
                          logging::message("0x{:x} has no corresponding offset in the ISO. Cannot play song.", m.hps_offset));
            return {};
        }
        if (const auto r = file_.seek(*position); !r) return std::unexpected(from_disc(r.error()));
        // Checked before the buffer exists: a length from the emulator must not size an allocation
        // beyond what the file can fill. A file of unknown size is read a bounded piece at a time,
        // so the buffer only grows with bytes that did come.
        const auto remaining = file_.remaining_from(*position);
        if (!remaining) return std::unexpected(from_disc(remaining.error()));
        if (*remaining && m.hps_length > **remaining)
            return std::unexpected(JukeboxError(Kind::IsoRead, common::Error(kShortReadText)));
        const std::uint64_t piece = *remaining ? m.hps_length : kUnknownSizePiece;

        std::vector<std::uint8_t> bytes;
        while (bytes.size() < m.hps_length) {
            const std::size_t at = bytes.size();
            try {
                bytes.resize(at + std::min(piece, m.hps_length - at));
            } catch (const std::exception&) {
                logging::error(logging::GLISSO_EXT_JUKEBOX,
                               logging::message("Cannot play song: {} bytes do not fit in memory.", m.hps_length));
                return {};
            }
            if (const auto r = file_.read_exact(std::span(bytes).subspan(at)); !r) return std::unexpected(from_disc(r.error()));
        }

        std::unique_ptr<hps_audio::DecodedHpsAudioSource> decoded;
        {
            const auto hps = hps_audio::Hps::parse(std::move(bytes));
            if (!hps) {
                logging::error(logging::GLISSO_EXT_JUKEBOX, "Failed to parse bytes into an Hps. Cannot play song.",
                               logging::field("error", hps.error()));
                return {};
            }
            decoded = decode(*hps, std::move(reusable));
            if (!decoded) return {};
        }  // the stream's bytes go before the song plays

        if (const auto appended = sink_->append(std::move(decoded)); !appended) {
            logging::error(logging::GLISSO_EXT_JUKEBOX,
                           logging::message("The audio output refused the song. Cannot play song: {}", appended.error().text()));
            return {};
        }
        sink_->play();
        return {};
    }

private:
    std::unique_ptr<hps_audio::DecodedHpsAudioSource> decode(const hps_audio::Hps& hps, std::vector<std::int16_t> buffer) {
        try {
            auto decoded = hps_audio::decode_hps(hps, hps_audio::process_decode_pool(), std::move(buffer));
            if (!decoded) {
                logging::error(logging::GLISSO_EXT_JUKEBOX, "Failed to decode hps into audio. Cannot play song.",
                               logging::field("error", decoded.error()));
                dolphin_integrations::add_osd_message(dolphin_integrations::OsdColor::Red,
                                                      dolphin_integrations::OsdDuration::Normal,
                                                      "Invalid music data found in ISO. This music will not play.");
                return nullptr;
            }
            return std::make_unique<hps_audio::DecodedHpsAudioSource>(std::move(*decoded));
        } catch (const std::exception&) {
            // Out of memory for the samples: this song cannot play, the next one may.
            logging::error(logging::GLISSO_EXT_JUKEBOX, "Cannot play song: its samples do not fit in memory.");
            return nullptr;
        }
    }

    std::unique_ptr<AudioSink> sink_;
    DiscFile file_;
    std::optional<CisoLayout> layout_;
    float system_;
    float music_;
    float melee_ = 1.0f;
};

std::expected<void, JukeboxError> jukebox_thread(Channel<JukeboxMessage>::Receiver& receiver, const std::string& iso_path,
                                                 std::uint8_t system_volume, std::uint8_t music_volume,
                                                 const OpenAudioOutput& open_output, std::stop_token switched_off) {
    auto sink = open_output(switched_off);
    if (!sink) {
        // Switched off while it waited for the output: every message still queued ends in `Dropped`.
        if (switched_off.stop_requested()) return {};
        return std::unexpected(JukeboxError(Kind::AudioDevice, std::move(sink).error()));
    }
    auto file = DiscFile::open(iso_path);
    if (!file) return std::unexpected(JukeboxError(Kind::GenericIO, std::move(file).error()));
    auto layout = read_disc_layout(*file);
    if (!layout) return std::unexpected(from_disc(layout.error()));

    Player player(std::move(*sink), std::move(*file), std::move(*layout), system_volume, music_volume);
    for (;;) {
        auto message = receiver.recv();
        if (!message) return std::unexpected(JukeboxError(Kind::ChannelSenderDisconnected));
        if (std::holds_alternative<Dropped>(*message)) return {};
        if (const auto* m = std::get_if<StartSong>(&*message)) {
            if (auto r = player.start_song(*m); !r) return r;
        } else if (const auto* v = std::get_if<SetVolume>(&*message)) {
            player.set_volume(*v);
        } else {
            player.stop();
        }
    }
}

}  // namespace

void jukebox_thread_main(Channel<JukeboxMessage>::Receiver receiver, std::string iso_path, std::uint8_t system_volume,
                         std::uint8_t music_volume, OpenAudioOutput open_output, std::stop_token switched_off) {
    const auto ended = jukebox_thread(receiver, iso_path, system_volume, music_volume, open_output, std::move(switched_off));
    if (!ended)
        logging::error(logging::GLISSO_EXT_JUKEBOX,
                       logging::message("GlissoJukebox thread encountered an error: {}", ended.error().display()),
                       logging::field("error", ended.error()));
}

}  // namespace jukebox
