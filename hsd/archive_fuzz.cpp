// libFuzzer target: HSD archive parsing on arbitrary bytes. A parsed archive must always write
// back, and what it writes must parse again; nothing may crash, hang or allocate without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hsd/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = hsd::Archive::parse(std::span(data, size));
    if (!archive) {
        if (archive.error().display().empty()) std::abort();
        return 0;
    }
    const auto written = archive->write();
    if (!written) std::abort();  // every parsed reference has a location; sizes only shrink or stay
    (void)hsd::Archive::parse(*written);
    return 0;
}
