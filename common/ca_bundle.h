#pragma once
// The root certificates both deliverables trust: Debian's CA bundle, embedded in the binary at
// build time so that no file is read at run time. Tests add their own authority through the
// clients' seams; nothing turns verification off.

#include <string_view>

namespace common {

// PEM text of every built-in root certificate. Static storage; never changes.
[[nodiscard]] std::string_view builtin_ca_bundle();

}  // namespace common
