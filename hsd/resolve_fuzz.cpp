// libFuzzer target: link resolution of a game file against one disc file, both from the input:
// two bytes give the game file's length, the game file follows, the rest is the disc file
// "a.dat"; the game file itself serves as "a.usd", the twin. A linked archive must write; the
// output is held to 1 MiB and the work to 2^18 structs and pointers, so that links multiplying a
// subtree or hopping around cycles stop early and each input runs in milliseconds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hsd/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t game_size = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    const std::span<const std::uint8_t> game(data + 2, game_size);
    const std::span<const std::uint8_t> disc(data + 2 + game_size, size - 2 - game_size);
    const auto archive = hsd::Archive::parse(game);
    if (!archive) return 0;
    const hsd::DiscReader reader = [&](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        if (name == "a.dat") return hsd::DiscFile(disc.begin(), disc.end());
        if (name == "a.usd") return hsd::DiscFile(game.begin(), game.end());
        return std::unexpected("not found on the disc");
    };
    constexpr std::uint64_t kLimit = 1 << 20;
    constexpr std::uint64_t kWorkLimit = 1 << 18;
    const auto linked = hsd::resolve_links(*archive, reader, kLimit, kWorkLimit);
    if (!linked) {
        if (linked.error().display().empty()) std::abort();
        return 0;
    }
    for (const auto& reference : linked->archive.references)
        if (hsd::is_link_symbol(reference.name)) std::abort();
    const auto written = linked->archive.write(kLimit);
    if (!written && !written.error().as<hsd::archive_error::TooLarge>()) std::abort();
    return 0;
}
