// The music player's exports: switch it on and off, and pass the game's song and volume changes.
// Each does nothing while the player is off (apart from switching it on).
#include <cstdint>
#include <utility>

#include "exi/device.h"
#include "ffi/boundary.h"
#include "ffi/glisso_extensions.h"

namespace {

// Runs `action` on the device's music player while it is on; the device's lock keeps another
// thread from switching it off meanwhile.
template <class Action>
void with_jukebox(GlsrxExiDevice* handle, Action&& action) {
    reinterpret_cast<exi::GlissoEXIDevice*>(handle)->with_jukebox(std::forward<Action>(action));
}

}  // namespace

extern "C" GLSRX_API void glsrx_exi_device_configure_jukebox(GlsrxExiDevice* device, uint8_t is_enabled,
                                                             uint8_t initial_dolphin_system_volume,
                                                             uint8_t initial_dolphin_music_volume) noexcept {
    ffi::guarded([&] {
        reinterpret_cast<exi::GlissoEXIDevice*>(device)->configure_jukebox(is_enabled, initial_dolphin_system_volume,
                                                                          initial_dolphin_music_volume);
    });
}

extern "C" GLSRX_API void glsrx_jukebox_start_song(GlsrxExiDevice* device, uint64_t hps_offset, uint64_t hps_length) noexcept {
    ffi::guarded([&] {
        with_jukebox(device, [&](jukebox::Jukebox& j) { j.start_song(hps_offset, hps_length); });
    });
}

extern "C" GLSRX_API void glsrx_jukebox_stop_music(GlsrxExiDevice* device) noexcept {
    ffi::guarded([&] {
        with_jukebox(device, [](jukebox::Jukebox& j) { j.stop_music(); });
    });
}

namespace {

void set_volume(GlsrxExiDevice* device, jukebox::VolumeType kind, uint8_t volume) noexcept {
    ffi::guarded([&] {
        with_jukebox(device, [&](jukebox::Jukebox& j) { j.set_volume(kind, volume); });
    });
}

}  // namespace

extern "C" GLSRX_API void glsrx_jukebox_set_melee_music_volume(GlsrxExiDevice* device, uint8_t volume) noexcept {
    set_volume(device, jukebox::VolumeType::Melee, volume);
}

extern "C" GLSRX_API void glsrx_jukebox_set_dolphin_system_volume(GlsrxExiDevice* device, uint8_t volume) noexcept {
    set_volume(device, jukebox::VolumeType::DolphinSystem, volume);
}

extern "C" GLSRX_API void glsrx_jukebox_set_dolphin_music_volume(GlsrxExiDevice* device, uint8_t volume) noexcept {
    set_volume(device, jukebox::VolumeType::DolphinMusic, volume);
}
