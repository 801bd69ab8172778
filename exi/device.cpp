#include "exi/device.h"

#include <utility>

#include "dolphin/log.h"
#include "glisso-hq-api/api_client.h"

namespace exi {

std::unique_ptr<GlissoEXIDevice> GlissoEXIDevice::create(DeviceConfig config) {
    logging::info(logging::GLISSO_EXT_ONLINE, "Starting GlissoEXIDevice");
    // The service client comes first: the device's services each get a copy of it.
    [[maybe_unused]] const glisso_hq_api::ApiClient api = glisso_hq_api::build_api_client(config.glisso_semver);
    return std::unique_ptr<GlissoEXIDevice>(new GlissoEXIDevice(std::move(config)));
}

GlissoEXIDevice::GlissoEXIDevice(DeviceConfig config) : config_(std::move(config)) {}

GlissoEXIDevice::~GlissoEXIDevice() { teardown(); }

void GlissoEXIDevice::teardown() {
    config_.reset();
}

}  // namespace exi
