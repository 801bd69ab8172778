#pragma once
// Build-time facts of the launcher's edition. The program links one edition library; tests link
// the edition they exercise, so both variants are built and tested from one source tree.

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The build setting `online`: false in the practice edition.
[[nodiscard]] bool build_online();
// The online service's web site root (https, no trailing slash).
[[nodiscard]] std::string_view web_url();
// The REST API base address (https, no trailing slash).
[[nodiscard]] std::string_view api_base();
// A certificate authority trusted beside the built-in ones (PEM): none in the shipped editions;
// the loopback test edition trusts its stand-in service's.
[[nodiscard]] std::optional<std::string> extra_authority_pem();

}  // namespace launcher
