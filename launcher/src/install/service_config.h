#pragma once
// The build-time facts the installation asks of the edition: whether the launcher is online
// and the service's API base address. Commands read them from the linked edition; tests hand
// in their own, pointing at a loopback server.

#include <string>

namespace launcher::installer {

struct ServiceConfig {
    bool online = false;
    std::string api_base;  // https, no trailing slash
};

// The linked edition's values.
[[nodiscard]] ServiceConfig edition_service_config();

}  // namespace launcher::installer
