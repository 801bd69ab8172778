/*
 * Checks the disc image on the caller's thread, then starts a detached player thread and turns
 * each public call into a log line and a message on the channel to it. The checked file is closed
 * before the thread starts. The thread gets the path, both emulator volumes, the output opener and
 * a stop token, while the Jukebox keeps only the sending end and the stop source its destructor
 * uses.
 */
#include "jukebox/jukebox.h"

#include <utility>

#include "dolphin/library_thread.h"
#include "dolphin/log.h"
#include "dolphin/osd.h"
#include "jukebox/disc.h"

namespace jukebox {

// Values outside the enum fall through the switch and are named "Melee".
const char* volume_type_name(VolumeType kind) {
    switch (kind) {
        case VolumeType::Melee: return "Melee";
        case VolumeType::DolphinSystem: return "DolphinSystem";
        case VolumeType::DolphinMusic: return "DolphinMusic";
    }
    return "Melee";
}

std::expected<Jukebox, JukeboxError> Jukebox::create(std::string iso_path, std::uint8_t system_volume,
                                                     std::uint8_t music_volume, JukeboxOptions options) {
    using Kind = JukeboxError::Kind;
    logging::info(logging::GLISSO_EXT_JUKEBOX, "Initializing Glisso Jukebox");
    {
        auto file = DiscFile::open(iso_path);
        if (!file) return std::unexpected(JukeboxError(Kind::GenericIO, std::move(file).error()));
        const auto kind = detect_disc_kind(*file);
        // A seek failure becomes IsoSeek and every other detection failure IsoRead, both keeping
        // the OS or short-read cause.
        if (!kind)
            return std::unexpected(JukeboxError(
                kind.error().kind == DiscError::Kind::Seek ? Kind::IsoSeek : Kind::IsoRead, kind.error().cause));
        // An unsupported image fails before any channel or thread exists, so nothing has to be
        // torn down.
        if (*kind == DiscKind::Unsupported) {
            dolphin_integrations::add_osd_message(dolphin_integrations::OsdColor::Red,
                                                  dolphin_integrations::OsdDuration::VeryLong,
                                                  "\nYour ISO is not supported by Glisso Jukebox. Music will not play.");
            return std::unexpected(JukeboxError(Kind::UnsupportedIso));
        }
    }  // the thread opens the image itself

    auto [sender, receiver] = Channel<JukeboxMessage>::make();
    std::stop_source switched_off;
    auto thread = dolphin_logger::spawn_library_thread(
        "GlissoJukebox", [receiver = std::make_shared<Channel<JukeboxMessage>::Receiver>(std::move(receiver)),
                          path = std::move(iso_path), system_volume, music_volume,
                          open = std::move(options.open_output), token = switched_off.get_token()]() mutable {
            jukebox_thread_main(std::move(*receiver), std::move(path), system_volume, music_volume, std::move(open),
                                std::move(token));
        });
    // On a spawn failure the sender and stop source go out of scope here and the error is returned
    // as ThreadSpawn.
    if (!thread) return std::unexpected(JukeboxError(Kind::ThreadSpawn, std::move(thread).error()));
    thread->detach();
    return Jukebox(std::move(sender), std::move(switched_off));
}

Jukebox::~Jukebox() {
    // A moved-from Jukebox has no sender, because the move constructor resets it, so its
    // destructor neither logs nor sends.
    if (!sender_) return;
    logging::info(logging::GLISSO_EXT_JUKEBOX, "Dropping Glisso Jukebox");
    // Sending fails after the thread has ended; that only logs a warning, and the stop below is
    // still requested.
    if (!sender_->send(Dropped{}))
        logging::warn(logging::GLISSO_EXT_JUKEBOX,
                      logging::message("Failed to notify child thread that Jukebox is dropping: {}", SendError::text));
    switched_off_.request_stop();
}

void Jukebox::start_song(std::uint64_t hps_offset, std::uint64_t hps_length) {
    // A failed send is ignored, so a message to an ended thread leaves only this log line behind.
    logging::info(logging::GLISSO_EXT_JUKEBOX, logging::message("Start song. Offset: 0x{:x}, Length: {}", hps_offset, hps_length));
    (void)sender_->send(StartSong{hps_offset, hps_length});
}

void Jukebox::stop_music() {
    logging::info(logging::GLISSO_EXT_JUKEBOX, "Stop music");
    (void)sender_->send(StopMusic{});
}

void Jukebox::set_volume(VolumeType kind, std::uint8_t volume) {
    logging::info(logging::GLISSO_EXT_JUKEBOX,
                  logging::message("Change {} volume: {}", volume_type_name(kind), unsigned{volume}));
    (void)sender_->send(SetVolume{volume, kind});
}

}  // namespace jukebox
