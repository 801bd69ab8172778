/*
 * Builds the service settings from the linked edition's build-time online flag and API base.
 */
#include "launcher/src/install/service_config.h"

#include "launcher/edition/edition.h"

namespace launcher::installer {

ServiceConfig edition_service_config() { return ServiceConfig{build_online(), std::string(api_base())}; }

}  // namespace launcher::installer
