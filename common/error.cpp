#include "common/error.h"

#include <cstring>

#include <fmt/format.h>

namespace common {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: returns a pointer that may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace common
