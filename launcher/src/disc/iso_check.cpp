/*
 * Classifies a disc image file by header and SHA-1 digest. It opens the file only when it is a
 * regular file. For names not ending in .gcz or .ciso, it first reads the 8-byte header: a file
 * not starting with "GAL" is NotMelee, and one whose eighth byte is not 2 is Invalid, named from
 * the header. Otherwise the whole file, header included, is hashed and the lowercase hex digest is
 * looked up case-insensitively in the caller's `known` table. Open and body-read failures come
 * back as the OS error. A file that fails during the header read is NotMelee, with a readError
 * only when a read actually failed.
 */
#include "launcher/src/disc/iso_check.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/fatal.h"
#include "common/fd.h"
#include "launcher/src/app/white_space.h"

namespace launcher {
namespace {

// Deleter that lets unique_ptr free the digest context on every return path, including the early
// error returns inside the read loop.
struct DigestCtx {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Opens `path` for reading only when it names a regular file. O_NONBLOCK keeps the open of a FIFO
// from waiting for a writer; it has no effect on regular files.
common::Result<common::Fd> open_regular_file(const std::filesystem::path& path) {
    common::Fd fd = TRY(common::Fd::open(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (common::sys::fstat(fd.get(), &st) != 0) return std::unexpected(common::Error::last_os_error());
    // Directories get EISDIR so callers see "Is a directory (os error 21)". FIFOs, devices and
    // other non-regular kinds all get EINVAL.
    if (S_ISDIR(st.st_mode)) return std::unexpected(common::Error::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::from_errno(EINVAL));
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// One read, retried while interrupted. Returns the byte count or -1 with errno set.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = common::sys::read(fd, buffer, size);
        // Only EINTR loops; a byte count, a zero at end of file and any other error return to the
        // caller with errno untouched.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Why the header is not there: the file ended first (no error), or a read failed.
struct NoHeader {
    std::optional<common::Error> error;
};

// Fills `header` from the start of the file.
std::expected<void, NoHeader> read_header(int fd, std::span<unsigned char, 8> header) {
    // read may return fewer bytes than asked, so this keeps reading until all 8 arrive; a zero
    // read before then means the file is shorter than the header.
    std::size_t have = 0;
    while (have < header.size()) {
        const ssize_t n = read_some(fd, header.data() + have, header.size() - have);
        if (n < 0) return std::unexpected(NoHeader{common::Error::last_os_error()});
        if (n == 0) return std::unexpected(NoHeader{});
        have += static_cast<std::size_t>(n);
    }
    return {};
}

bool is_compressed_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A leading dot alone, as in ".gcz", counts as no extension, so such a file is header-checked
    // like any other.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ascii_iequal(ext, "gcz") || ascii_iequal(ext, "ciso");
}

std::string_view region_word(unsigned char letter) {
    switch (letter) {
        case 'E': return "NTSC-U";
        case 'J': return "NTSC-J";
        case 'P': return "PAL";
        // Any other region letter still yields a name, e.g. "Melee 1.02" rather than no name at
        // all.
        default: return "Melee";
    }
}

std::string hex_digest(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // Each byte gives two lowercase digits, high nibble first: 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

std::string_view iso_validity_text(IsoValidity validity) {
    switch (validity) {
        case IsoValidity::Valid: return "valid";
        case IsoValidity::Invalid: return "invalid";
        case IsoValidity::NotMelee: return "notMelee";
        case IsoValidity::Unknown: return "unknown";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

nlohmann::ordered_json iso_check_json(const IsoCheck& check) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["validity"] = iso_validity_text(check.validity);
    out["name"] = check.name ? nlohmann::ordered_json(*check.name) : nlohmann::ordered_json(nullptr);
    // The readError key is added only when set, so the usual object has just validity and name.
    if (check.read_error) out["readError"] = *check.read_error;
    return out;
}

common::Result<IsoCheck> check_iso_file(const std::filesystem::path& path, std::span<const KnownIso> known) {
    const bool compressed = is_compressed_name(path);
    const common::Fd fd = TRY(open_regular_file(path));

    std::array<unsigned char, 8> header{};
    if (!compressed) {
        if (auto read = read_header(fd.get(), header); !read) {
            std::optional<std::string> why;
            if (read.error().error) why = read.error().error->text();
            return IsoCheck{IsoValidity::NotMelee, std::nullopt, std::move(why)};
        }
        if (header[0] != 'G' || header[1] != 'A' || header[2] != 'L') return IsoCheck{IsoValidity::NotMelee, std::nullopt};
        // Trace: header "GALE01" then bytes 0 and 0 gives header[3] 'E' and header[7] 0, so the
        // answer is Invalid with name "NTSC-U 1.00", and no hashing is done.
        if (header[7] != 2)
            return IsoCheck{IsoValidity::Invalid, fmt::format("{} 1.0{}", region_word(header[3]), unsigned{header[7]})};
    }

    std::unique_ptr<EVP_MD_CTX, DigestCtx> ctx(EVP_MD_CTX_new());
    // The process stops here rather than returning, as no digest can be compared without SHA-1.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) common::fatal("SHA-1 digest unavailable");
    // The header was already consumed from the file, so it is fed here; without this the digest
    // would miss the first 8 bytes.
    if (!compressed) EVP_DigestUpdate(ctx.get(), header.data(), header.size());

    // The buffer is left uninitialised; only the n bytes each read returns are hashed.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(ISO_READ_PIECE);
    for (;;) {
        const ssize_t n = read_some(fd.get(), buffer.get(), ISO_READ_PIECE);
        if (n < 0) return std::unexpected(common::Error::last_os_error());
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    const std::string hex = hex_digest(std::span(digest.data(), length));

    // Returns the first row whose digest matches, with its validity and label.
    for (const KnownIso& row : known)
        if (ascii_iequal(hex, row.sha1)) return IsoCheck{row.validity, std::string(row.label)};
    // No row matched: validity is Unknown and there is no name.
    return IsoCheck{IsoValidity::Unknown, std::nullopt};
}

}  // namespace launcher
