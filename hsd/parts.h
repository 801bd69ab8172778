#pragma once
// The passes over a large archive cut into parts that run side by side: a parse or write of tens
// of megabytes is bound by memory and page faults, which several cores share out. Each part works
// on its own stretch of the tables and writes nowhere another part does; the results do not
// depend on how many parts there are.
//
// Threads: `run_parts` blocks its caller until every part has run; the parts run on the caller
// and on the process-wide archive pool, whose threads are made when a part finds none free and
// never ended. The pool's threads only ever run parts, never wait for anything, so parses on
// several threads at once share it. A forked child, whatever calls ran in its parent at the fork,
// starts with no pool thread and makes its own when it needs them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "hsd/archive.h"

namespace hsd {

// The most parts a large archive's passes are cut into; the archive pool has one thread fewer.
inline constexpr std::size_t kMostParts = 8;

// How many parts a large archive's passes are cut into: the cores this process may use, at most
// `kMostParts`.
[[nodiscard]] std::size_t archive_parts();

// Runs `part(k)` for every k in [0, parts) and returns once all have: part 0 on the calling
// thread, the others on the archive pool when `spread`, else all on the calling thread in order.
// An exception of a part (the lowest part's, when several throw) is rethrown here once every part
// has ended.
void run_parts(std::size_t parts, bool spread, const std::function<void(std::size_t)>& part);

// The k-th of `parts` near-equal stretches of [0, count): [first, second).
[[nodiscard]] inline std::pair<std::size_t, std::size_t> part_range(std::size_t count, std::size_t parts,
                                                                   std::size_t k) {
    return {count / parts * k + std::min(k, count % parts), count / parts * (k + 1) + std::min(k + 1, count % parts)};
}

// `Archive::parse` and `Archive::write_to` with their passes cut into `parts` (1: one pass each on
// the calling thread), whatever the archive's size; they pick the count themselves.
[[nodiscard]] ArchiveResult<Archive> parse_in_parts(std::span<const std::uint8_t> bytes, std::size_t parts);
[[nodiscard]] ArchiveResult<Archive> parse_in_parts(LargeVector<std::uint8_t>&& file, std::size_t parts);
[[nodiscard]] ArchiveResult<std::span<std::uint8_t>> write_in_parts(
    const Archive& archive, const std::function<std::uint8_t*(std::size_t)>& allocate, std::uint64_t size_limit,
    std::size_t parts);

}  // namespace hsd
