#pragma once
// Disc images as the music player reads them: a plain copy of the GameCube disc (the disc magic
// C2 33 9F 3D at 0x1C), or a CISO image that stores only the used blocks of the disc.
//
// Every read is "read exactly": a read that ends early is a failed read, like any I/O error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "jukebox/ciso.h"

namespace jukebox {

enum class DiscKind : std::uint8_t { Plain, Ciso, Unsupported };

struct DiscError {
    enum class Kind : std::uint8_t { Seek, Read };
    Kind kind;
    common::Error cause;
};

// The text of a read that met the end of the file.
inline constexpr char kShortReadText[] = "failed to fill whole buffer";

// An open disc image, read through seeks and exact reads.
class DiscFile {
public:
    [[nodiscard]] static common::Result<DiscFile> open(const std::filesystem::path& path);

    [[nodiscard]] std::expected<void, DiscError> seek(std::uint64_t position);
    [[nodiscard]] std::expected<void, DiscError> read_exact(std::span<std::uint8_t> out);
    // Bytes from `position` to the end (0 past the end): of a regular file by its size, of a block
    // device (a drive, a loop device) by the device's size. Nothing for other kinds, whose size
    // nobody can tell. A failure is a read error.
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, DiscError> remaining_from(std::uint64_t position) const;

private:
    explicit DiscFile(common::Fd fd) : fd_(std::move(fd)) {}
    common::Fd fd_;
};

// Reads the first four bytes and the four at 0x1C. The plain-disc magic wins over "CISO".
[[nodiscard]] std::expected<DiscKind, DiscError> detect_disc_kind(DiscFile& file);

// The CISO header of a CISO image; nothing for any other kind (disc offsets are file offsets).
[[nodiscard]] std::expected<std::optional<CisoLayout>, DiscError> read_disc_layout(DiscFile& file);

}  // namespace jukebox
