/*
 * The online edition: an online build, addresses from compile-time definitions and no extra
 * authority.
 */
#include "launcher/edition/edition.h"

namespace launcher {

bool build_online() { return true; }
std::string_view web_url() { return GLISSO_WEB_URL; }
std::string_view api_base() { return GLISSO_API_BASE; }
std::optional<std::string> extra_authority_pem() { return std::nullopt; }

}  // namespace launcher
