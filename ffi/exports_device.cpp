// The EXI device: creation, teardown and the exports that do nothing.
#include <cstdint>
#include <memory>

#include "dolphin/log.h"
#include "dolphin/osd.h"
#include "exi/device.h"
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/glisso_extensions.h"

namespace {

exi::GlissoEXIDevice* device_of(GlsrxExiDevice* handle) { return reinterpret_cast<exi::GlissoEXIDevice*>(handle); }

}  // namespace

extern "C" GLSRX_API GlsrxExiDevice* glsrx_exi_device_create(const ExiDeviceConfig* config) noexcept {
    return ffi::guarded([&] {
        // First of all, so that even a device whose texts fail keeps the process's function.
        dolphin_integrations::set_osd_callback(config->osd_add_msg_fn);
        exi::DeviceConfig texts{
            .iso_path = ffi::bridge_c_string(config->iso_path, "glsrx_exi_device_create", "iso_path"),
            .user_config_folder =
                ffi::bridge_c_string(config->user_config_folder, "glsrx_exi_device_create", "user_config_folder"),
            .glisso_semver = ffi::bridge_c_string(config->glisso_semver, "glsrx_exi_device_create", "glisso_semver"),
        };
        auto* device = exi::GlissoEXIDevice::create(std::move(texts)).release();
        const auto ptr = reinterpret_cast<std::uintptr_t>(device);
        logging::warn(logging::GLISSO_EXT_ONLINE, "Initialized Ext EXI Device", logging::field("ptr", ptr));
        return reinterpret_cast<GlsrxExiDevice*>(device);
    });
}

extern "C" GLSRX_API void glsrx_exi_device_destroy(GlsrxExiDevice* handle) noexcept {
    ffi::guarded([&] {
        const auto ptr = reinterpret_cast<std::uintptr_t>(handle);
        logging::warn(logging::GLISSO_EXT_ONLINE, "Destroying Ext EXI Device", logging::field("ptr", ptr));
        std::unique_ptr<exi::GlissoEXIDevice> device(device_of(handle));
        device->teardown();
    });
}

// One body under three names for the exports the library has no work for. It reads none of its
// arguments, so the shorter argument list of the third name is harmless in the C calling
// convention. Clang's check of a call against the callee's type would take that for a fault, so
// the body carries no type for it to check.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
extern "C" GLSRX_API void glsrx_exi_device_dma_read(GlsrxExiDevice*, uint32_t, uint32_t) noexcept {}

extern "C" GLSRX_API void glsrx_exi_device_dma_write(GlsrxExiDevice*, uint32_t, uint32_t) noexcept
    __attribute__((alias("glsrx_exi_device_dma_read")));

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
extern "C" GLSRX_API void glsrx_exi_device_start_new_reporter_session(GlsrxExiDevice*) noexcept
    __attribute__((alias("glsrx_exi_device_dma_read")));
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
