// libFuzzer target: archive entry names through the enclosed-path rule. Whatever it accepts must
// be a relative path of plain components (no root, no drive, no "..", no ".", no NUL), and a
// name it accepts must stay accepted with either separator.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/src/install/zip_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    auto path = launcher::installer::enclosed_path(name);
    if (!path) return 0;
    if (path->is_absolute() || path->has_root_path()) std::abort();
    for (const auto& part : *path) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos ||
            text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
            std::abort();
    }
    std::string swapped(name);
    for (char& c : swapped)
        if (c == '/') c = '\\';
    auto again = launcher::installer::enclosed_path(swapped);
    if (!again || *again != *path) std::abort();
    return 0;
}
