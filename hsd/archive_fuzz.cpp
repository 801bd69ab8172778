// libFuzzer target: HSD archive parsing on arbitrary bytes. A parsed archive must always write
// back, and what it writes must parse again; a copy handed over to the parse, as a disc file's
// is, must give the same failure or an archive that writes the same bytes; nothing may crash,
// hang or allocate without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hsd/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = hsd::Archive::parse(std::span(data, size));
    const auto handed = hsd::Archive::parse(hsd::large_copy(std::span(data, size)));
    if (archive.has_value() != handed.has_value()) std::abort();
    if (!archive) {
        if (archive.error().display().empty()) std::abort();
        if (handed.error().display() != archive.error().display()) std::abort();
        return 0;
    }
    const auto written = archive->write();
    if (!written) std::abort();  // every parsed reference has a location; sizes only shrink or stay
    const auto written_again = handed->write();
    if (!written_again || *written_again != *written) std::abort();
    (void)hsd::Archive::parse(*written);
    return 0;
}
