// The online edition pointed at a loopback stand-in of the service, for tests that run the whole
// program: the service's address and the authority its certificate comes from are read from the
// environment (KORVEL_LOOPBACK_API_BASE, KORVEL_LOOPBACK_AUTHORITY: a PEM file). Never shipped.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launcher/edition/edition.h"

namespace launcher {

namespace {
std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

bool build_online() { return true; }
std::string_view web_url() { return "https://127.0.0.1"; }
std::string_view api_base() {
    static const std::string base = from_environment("KORVEL_LOOPBACK_API_BASE");
    return base;
}
std::optional<std::string> extra_authority_pem() {
    std::ifstream in(from_environment("KORVEL_LOOPBACK_AUTHORITY"), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace launcher
