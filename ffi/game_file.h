#pragma once
// The body of glsrx_gamefile_resolve: a game file handed in by the emulator gets its link
// symbols resolved from other files of the disc image, read through the emulator's reader.
//
// Logs under GLISSO_EXT_ONLINE: WARN for a file that does not parse and for each fallback note,
// ERROR for a failed resolution or write, INFO with the elapsed time for a linked file. Runs on
// the caller's thread; the reader is called only during the call. Nothing in the file can end
// the process: failures, including allocation failures, become status 2 with an ERROR line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/glisso_extensions.h"
#include "hsd/archive.h"
#include "hsd/resolve.h"

namespace ffi {

inline constexpr std::uint32_t kGameFileLinked = 0;
inline constexpr std::uint32_t kGameFileUnchanged = 1;
inline constexpr std::uint32_t kGameFileFailed = 2;

[[nodiscard]] GameFileResult resolve_game_file(const std::string& file_name, const std::uint8_t* data, std::size_t len,
                                               void* reader_ctx, GlsrxDiscReader reader);

// Releases the data of a status-0 result; anything without data is ignored.
void free_game_file(GameFileResult result);

// The names of the archive's external references that are link symbols, in reference order.
[[nodiscard]] std::vector<std::string> collect_link_symbols(const hsd::Archive& archive);

// The resolver's reader over the emulator's callback; each name the callback delivers is appended
// to `names_read`.
[[nodiscard]] hsd::DiscReader read_disc_file(GlsrxDiscReader reader, void* reader_ctx,
                                             std::vector<std::string>& names_read);

// "4.2ms": one decimal, unit s, ms, µs or ns.
[[nodiscard]] std::string elapsed_text(std::chrono::nanoseconds elapsed);

// ["a.dat", "b.usd"] with each name in its debug form.
[[nodiscard]] std::string names_text(const std::vector<std::string>& names);

}  // namespace ffi
