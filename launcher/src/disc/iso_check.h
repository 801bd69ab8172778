#pragma once
// The disc-image check: tells whether a file is the game's NTSC 1.02 release in one of its usual
// dump forms ("valid"), a known image that is not suitable ("invalid"), not the game at all
// ("notMelee"), or an image nobody knows ("unknown").
//
// check_iso_file blocks (it reads the whole file once) and keeps no state; run it on the blocking
// pool. Several checks may run at the same time.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace launcher {

enum class IsoValidity { Valid, Invalid, NotMelee, Unknown };

// "valid", "invalid", "notMelee", "unknown".
[[nodiscard]] std::string_view iso_validity_text(IsoValidity validity);

struct IsoCheck {
    IsoValidity validity = IsoValidity::Unknown;
    std::optional<std::string> name;  // the image's label; none for notMelee and unknown
    // Why the header could not be read, when a read of it failed (the verdict is then notMelee):
    // the system's text, for the page's small print and the log.
    std::optional<std::string> read_error = std::nullopt;
    bool operator==(const IsoCheck&) const = default;
};

// {"validity": ..., "name": ... or null}, then "readError" when there is one.
[[nodiscard]] nlohmann::ordered_json iso_check_json(const IsoCheck& check);

// One known image: the SHA-1 of the whole file (40 hex digits), its verdict and its label.
struct KnownIso {
    std::string_view sha1;
    IsoValidity validity;
    std::string_view label;
};

inline constexpr std::array<KnownIso, 21> KNOWN_ISOS{{
    {"d4e70c064cc714ba8400a849cf299dbd1aa326fc", IsoValidity::Valid, "NTSC-U 1.02"},
    {"6e83240872d47cd080a28dea7b8907140c44bef5", IsoValidity::Valid, "NTSC-U 1.02 NKIT"},
    {"3bf23f7c87caadfc983954eb8c6cf2823fa8713b", IsoValidity::Valid, "NTSC-U 1.02 GCZ"},
    {"2a2a5d42b0d4f8773e313c29ab0df095392f20d4", IsoValidity::Valid, "NTSC-U 1.02 CISO"},
    {"e63d50e63a0cdd357f867342d542e7cec0c3a7c7", IsoValidity::Valid, "NTSC-U 1.02 Scrubbed #1"},
    {"55109bc139b947c8b96b5fc913fbd91245104db8", IsoValidity::Valid, "NTSC-U 1.02 Scrubbed #2"},
    {"2ce0ccfc8c31eafe2ff354fe03ac2dd94c20b937", IsoValidity::Valid, "NTSC-U 1.02 Scrubbed #3"},
    {"49a04772e0a5d1974a4b1c8a7c0d1d71184f3978", IsoValidity::Valid, "NTSC-U 1.02 Scrubbed #4"},
    {"71255a30a47b4c6aabb90308d7a514d09d93a7b5", IsoValidity::Valid, "NTSC-J 1.02"},
    {"e9ab27b4f8fdfb72adae214f834e201d14944f50", IsoValidity::Valid, "NTSC-J 1.02 GCZ"},
    {"2f0bed5e1d92ebb187840c6e1a2f368ce35f6816", IsoValidity::Invalid, "20XX 3.02"},
    {"7f6926f2f35940f5f697eb449c9f3fbd3639dd45", IsoValidity::Invalid, "20XX 4.07++"},
    {"49fd53b0a5eb0da9215846cd653ccc4c3548ec69", IsoValidity::Invalid, "20XX 4.07++ UCF"},
    {"4521c1753b0c9d5c747264fce63e84b832bd80a1", IsoValidity::Invalid, "Training Mode v1.1"},
    {"c89cb9b694f0f26ee07a6ee0a3633ba579e5fa12", IsoValidity::Invalid, "NTSC-U 1.00 Scrubbed # 1"},
    {"5ab1553a941307bb949020fd582b68aabebecb30", IsoValidity::Invalid, "NTSC-U 1.00"},
    {"5ecab83cd72c0ff515d750280f92713f19fa46f1", IsoValidity::Invalid, "NTSC-U 1.01"},
    {"d0a925866379c546ceb739eeb780d011383cb07c", IsoValidity::Invalid, "PAL"},
    {"fe23c91b63b0731ef727c13253b6a8c6757432ac", IsoValidity::Invalid, "NTSC-J 1.00"},
    {"f7ff7664b231042f2c0802041736fb9396a94b83", IsoValidity::Invalid, "NTSC-J 1.01"},
    {"c7c0866fbe6d7ebf3b9c4236f4f32f4c8f65b578", IsoValidity::Invalid, "Taikenban (demo)"},
}};

// The read piece of the digest.
inline constexpr std::size_t ISO_READ_PIECE = 1048576;

// Checks the file at `path` against `known` (searched in order; digests compared ignoring ASCII
// case). Anything but a regular file fails with an OS error text, as do open and read failures
// while digesting; a file whose first 8 bytes cannot be read is "notMelee" (with the read's error
// when one failed, not when the file is only short). Files named .gcz or
// .ciso (any case) are judged by their digest alone; others by the header first, hashing only a
// "GAL" image of revision 2.
[[nodiscard]] common::Result<IsoCheck> check_iso_file(const std::filesystem::path& path,
                                                      std::span<const KnownIso> known = KNOWN_ISOS);

}  // namespace launcher
