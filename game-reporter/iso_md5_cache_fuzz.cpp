// libFuzzer target: the iso-cache file's bytes. Whatever decodes must encode and decode again to
// the same entries; nothing may crash, hang or allocate without bound (a gzip bomb included).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game-reporter/iso_md5_cache.h"

namespace {

bool same(const game_reporter::iso_md5_cache::IsoCache& a, const game_reporter::iso_md5_cache::IsoCache& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (const auto& [path, entry] : a.entries) {
        const auto found = b.entries.find(path);
        if (found == b.entries.end() || found->second.mtime_secs != entry.mtime_secs || found->second.size != entry.size ||
            found->second.hash != entry.hash)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace game_reporter::iso_md5_cache;
    auto cache = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cache) {
        if (cache.error().text().empty()) std::abort();
        return 0;
    }
    auto bytes = encode(*cache);
    if (!bytes) return 0;  // a path or digest that is not UTF-8 cannot be written
    auto again = decode(*bytes);
    if (!again || !same(*cache, *again)) std::abort();
    return 0;
}
