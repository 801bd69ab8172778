#include "launcher/src/install/zip_names.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_path.h"

namespace launcher::installer {
namespace {

constexpr std::uint16_t kUtf8Name = 0x0800;
// Hosts whose names unzip reads in code page 437 when the UTF-8 flag is not set (and turns into
// Latin-1 bytes): MS-DOS (FAT), OS/2 (HPFS) and Windows NT (NTFS).
constexpr std::uint8_t kMadeOnFat = 0, kMadeOnHpfs = 6, kMadeOnNtfs = 11;
// The format version with which Info-ZIP's NTFS names are in code page 437 for unzip.
constexpr std::uint8_t kNtfsCodePageVersion = 50;

// What unzip writes for each byte from 0x80 on when it takes a name for code page 437: the Latin-1
// byte of the character, or ASCII for one that Latin-1 lacks (box drawing becomes '+', '-', ...).
// Read from unzip itself, a name of each byte.
constexpr unsigned char kUnzipLatin1[128] = {
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x83,
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
    0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xc1, 0xc2, 0xc0, 0xa9, 0xa6, 0xa6, 0x2b, 0x2b, 0xa2, 0xa5, 0x2b,
    0x2b, 0x2d, 0x2d, 0x2b, 0x2d, 0x2b, 0xe3, 0xc3, 0x2b, 0x2b, 0x2d, 0x2d, 0xa6, 0x2d, 0x2b, 0xa4,
    0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x69, 0xcd, 0xce, 0xcf, 0x2b, 0x2b, 0xa6, 0x5f, 0xa6, 0xcc, 0xaf,
    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0xb4,
    0xad, 0xb1, 0x3d, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0xa6, 0xa0,
};

common::Error bad_name(std::string_view name, std::string_view why) {
    return other_error(fmt::format("Damaged zip entry name: {} {}", shown_name(name), why));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// C0 (but NUL, which the path rule refuses), DEL and C1: unzip leaves C0 and DEL out of what it
// writes, and no writer of a sound archive puts any of them in a name.
bool is_control(UChar32 c) { return (c > 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f); }

// The bytes unzip leaves out of a name it writes: control bytes and 0xFF.
bool unzip_drops(unsigned char c) { return (c > 0 && c < 0x20) || c == 0x7f || c == 0xff; }

// What the name lacks of the one form, or nothing: the first ill-formed sequence or control
// character.
const char* form_fault(std::string_view name) {
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0) return "is not UTF-8";
        if (is_control(c)) return "holds a control character";
    }
    return nullptr;
}

bool is_utf8(std::string_view name) {
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// unzip cuts a file's name at its last ';' when only digits follow it (a VMS version, ";1"), so
// "run.sh;1" lands on run.sh for unzip alone.
bool has_version_ending(std::string_view name) {
    if (names_folder(name)) return false;
    const std::size_t semi = name.rfind(';');
    return semi != std::string_view::npos &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(semi) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool unzip_reads_flagged_as_code_page(const CentralEntry& entry) {
    return unzip_reads_flagged_as_code_page(entry, entry.central_extra);
}

// unzip's name for a name it takes for code page 437: each byte from 0x80 on as kUnzipLatin1 has it.
std::string unzip_latin1(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (const auto b = static_cast<unsigned char>(c); b >= 0x80) c = static_cast<char>(kUnzipLatin1[b - 0x80]);
    return out;
}

// Bytes above 127 in a name without the UTF-8 flag from a host whose names unzip reads in code
// page 437: unzip writes them as Latin-1, every other reader as they stand.
bool read_as_code_page(const CentralEntry& entry) {
    return !(entry.flags & kUtf8Name) &&
           (entry.made_on == kMadeOnFat || entry.made_on == kMadeOnHpfs || entry.made_on == kMadeOnNtfs) &&
           !is_ascii(entry.name);
}

// The name in NFC (bsdtar composes flagged names so; compared so for every reader). Bytes that
// are not UTF-8 stay as they are.
std::string composed(std::string text) {
    if (is_ascii(text) || !is_utf8(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc->isNormalizedUTF8(text, status)) return text;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    status = U_ZERO_ERROR;
    nfc->normalizeUTF8(0, text, sink, nullptr, status);
    return U_FAILURE(status) ? text : out;
}

// zipfile's reading of a name without the UTF-8 flag: each byte a character of code page 437,
// in UTF-8. glibc's table is Python's (ICU's maps 0xE6 to another character).
common::Result<std::string> from_code_page_437(std::string_view name) {
    const iconv_t to_utf8 = ::iconv_open("UTF-8", "CP437");
    if (to_utf8 == reinterpret_cast<iconv_t>(-1))
        return std::unexpected(other_error(fmt::format("code page 437 cannot be read here: {}", std::strerror(errno))));
    std::string out(name.size() * 3, '\0');  // no character of it takes more than 3 bytes
    char* in = const_cast<char*>(name.data());
    std::size_t in_left = name.size(), out_left = out.size();
    char* at = out.data();
    const std::size_t done = ::iconv(to_utf8, &in, &in_left, &at, &out_left);
    ::iconv_close(to_utf8);
    if (done == static_cast<std::size_t>(-1))
        return std::unexpected(other_error(fmt::format("code page 437 cannot be read here: {}", std::strerror(errno))));
    out.resize(out.size() - out_left);
    return out;
}

// The name as a path: generic, relative, NFC; nothing when it is unsafe.
std::optional<std::string> landing_of(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto path = enclosed_path(name);
    if (!path) return std::nullopt;
    return composed(path->generic_string());
}

// Whether `part` names a device on Windows: CON, PRN, AUX, NUL, COM1-9 or LPT1-9 (the superscript
// digits too), in any case, alone or before an extension. Windows opens the device, not a file.
bool names_windows_device(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(base).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
           digit == "\u00b3";
}

// What Windows, the launcher's home, would make of the name otherwise than the archive says, or
// nothing: a part ending in a dot or a space (dropped there, so that "a." lands on "a"), a device
// name, or a ':' (a data stream of the file before it). A leading drive ("C:") is the path rule's.
const char* windows_fault(std::string_view name) {
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    if (!drive && name.find(':') != std::string_view::npos) return "holds a ':', which names a data stream on Windows";
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(at, end - at);
        if (part != "." && part != ".." && (part.ends_with('.') || part.ends_with(' ')))
            return "has a part ending in a dot or a space, which Windows drops";
        if (names_windows_device(part)) return "names a Windows device";
        at = end + 1;
    }
    return nullptr;
}

}  // namespace

bool unzip_reads_flagged_as_code_page(const CentralEntry& entry, bool header_has_extra) {
    return (entry.flags & kUtf8Name) && !header_has_extra &&
           (entry.made_on == kMadeOnFat || entry.made_on == kMadeOnHpfs ||
            (entry.made_on == kMadeOnNtfs && entry.made_by_version == kNtfsCodePageVersion));
}

common::Result<void> check_name_length(std::string_view name) {
    if (name.size() > kLongestName)
        return std::unexpected(bad_name(name, fmt::format("is longer than any file system takes ({} bytes)", name.size())));
    for (std::size_t at = 0; at < name.size();) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        if (end - at > kLongestComponent)
            return std::unexpected(
                bad_name(name, fmt::format("has a part longer than any file system takes ({} bytes)", end - at)));
        at = end + 1;
    }
    return {};
}

common::Result<void> check_name_form(const CentralEntry& entry) {
    if (const char* fault = form_fault(entry.name)) return std::unexpected(bad_name(entry.name, fault));
    if (read_as_code_page(entry))
        return std::unexpected(bad_name(entry.name, "is in an MS-DOS code page (not flagged as UTF-8)"));
    if (has_version_ending(entry.name)) return std::unexpected(bad_name(entry.name, "ends in a version that unzip drops"));
    if (const char* fault = windows_fault(entry.name)) return std::unexpected(bad_name(entry.name, fault));
    // unzip makes a folder of "a/.", the others a file "a".
    if (entry.name.ends_with("/."))
        return std::unexpected(bad_name(entry.name, "ends in a '.' part, which readers take differently"));
    // unzip splits a name at '\' only from MS-DOS-like hosts and unflagged, bsdtar always, zipfile
    // and 7-Zip never: one entry would land as a folder's file for some and a file for others.
    if (entry.name.find('\\') != std::string::npos)
        return std::unexpected(bad_name(entry.name, "holds a backslash, which readers take differently"));
    return {};
}

bool read_alike(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

common::Result<std::vector<std::string>> name_readings(const CentralEntry& entry) {
    const auto kept_by_unzip = [](std::string name) {
        std::erase_if(name, [](char c) { return unzip_drops(static_cast<unsigned char>(c)); });
        return name;
    };
    const std::string kept = kept_by_unzip(entry.name);
    std::vector<std::string> readings;
    auto as_it_stands = landing_of(kept);
    if (!as_it_stands) return readings;
    readings.push_back(std::move(*as_it_stands));
    const auto add = [&](std::optional<std::string> reading) {
        if (reading && std::find(readings.begin(), readings.end(), *reading) == readings.end())
            readings.push_back(std::move(*reading));
    };
    if (!(entry.flags & kUtf8Name) && !is_ascii(kept)) add(landing_of(TRY(from_code_page_437(kept))));
    if (unzip_reads_flagged_as_code_page(entry) && !is_ascii(entry.name))
        add(landing_of(kept_by_unzip(unzip_latin1(entry.name))));
    return readings;
}

unsigned code_page_reading(const CentralEntry& entry) {
    return ((entry.flags & kUtf8Name) ? 1u : 0u) | (unzip_reads_flagged_as_code_page(entry) ? 2u : 0u);
}

std::string case_folded(std::string_view name) {
    std::string out(name);
    if (is_ascii(name)) {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    if (!is_utf8(name)) return out;
    out.clear();
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char bytes[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, c);
        out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
}

std::string shown_name(std::string_view name) {
    constexpr std::size_t kShown = 120;
    std::size_t cut = name.size();
    if (cut > kShown) {
        cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string out;
    const auto length = static_cast<std::int32_t>(cut);
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        if (c == 0) {
            out += "\\0";
        } else if (c < 0 || is_control(c)) {
            for (std::int32_t b = start; b < i; ++b) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[b]));
        } else {
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (cut < name.size()) out += "...";
    return out;
}

}  // namespace launcher::installer
