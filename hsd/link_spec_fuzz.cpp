// libFuzzer target: link-symbol parsing on arbitrary text. Accepted symbols keep the prefix and a
// well-formed sha; refused ones carry the whole symbol; repeat counts never become allocations.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hsd/link_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto spec = hsd::LinkSpec::parse(text);
    if (!spec) {
        const auto* e = spec.error().as<hsd::archive_error::MalformedLink>();
        if (!e || e->symbol != text || e->reason.empty()) std::abort();
        return 0;
    }
    if (!hsd::is_link_symbol(text) || spec->file.empty()) std::abort();
    if (spec->sha && (spec->sha->size() != 8 || hsd::has_non_hex_digit(*spec->sha))) std::abort();
    if (spec->at && *spec->at < 32) std::abort();
    return 0;
}
