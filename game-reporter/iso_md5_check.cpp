/*
 * Computes the MD5 of a disc image on a worker thread, compares it with the KNOWN_DESYNC_MD5S
 * list, and publishes the outcome through shared state behind a poisonable mutex.
 * iso_md5_hasher_thread sets Running, tries the cache by path, and otherwise opens and hashes the
 * file and stores the digest. Either way it hands the digest to check_iso_md5, which sets Valid or
 * KnownDesync, and a failed open or hash sets Error. Readers copy the state out with
 * read_iso_md5_check_state and can turn it into two numbers with iso_md5_check_words.
 */
#include "game-reporter/iso_md5_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "dolphin/log.h"
#include "dolphin/osd.h"
#include "game-reporter/iso_md5_cache.h"

namespace game_reporter {
namespace {

// 8 MiB per read, in a buffer allocated once per hash on the heap.
constexpr std::size_t kBufferSize = std::size_t{8} << 20;
constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";
constexpr std::string_view kDesyncMessage = "\n\nCAUTION: You are using an ISO that is known to cause desyncs";

constexpr bool is_lower_hex_digest(std::string_view d) {
    return d.size() == 32 && std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// Checked at compile time so that every listed digest has the 32-digit lower-hex form md5_hex_of
// produces; an upper-case entry could never match.
static_assert(std::all_of(KNOWN_DESYNC_MD5S.begin(), KNOWN_DESYNC_MD5S.end(), is_lower_hex_digest));

// Lets unique_ptr free the OpenSSL context on every return path.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

common::Error openssl_error(const char* what) { return common::Error(std::string(what) + " failed in OpenSSL"); }

}  // namespace

SharedIsoMd5CheckState make_iso_md5_check_state() {
    return std::make_shared<common::PoisonMutex<IsoMd5CheckState>>();
}

void set_iso_md5_check_state(const SharedIsoMd5CheckState& state, IsoMd5CheckState next) {
    // A poisoned lock drops the new state and only logs the failure.
    auto guard = state->try_lock_unpoisoned();
    if (!guard) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to lock iso_md5_check_state", logging::field("error", kPoisonedText));
        return;
    }
    **guard = std::move(next);
}

IsoMd5CheckState read_iso_md5_check_state(const SharedIsoMd5CheckState& state) {
    auto guard = state->try_lock_unpoisoned();
    if (!guard) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to lock iso_md5_check_state", logging::field("error", kPoisonedText));
        // A reader sees Error when the state cannot be read.
        return IsoMd5CheckState{IsoMd5CheckState::Kind::Error, {}};
    }
    return **guard;
}

// The first number is progress (0 not started, 1 running, 2 finished), and the second is the
// result once finished (1 valid, 2 known desync, 3 error) and 0 before that.
IsoMd5CheckWords iso_md5_check_words(const IsoMd5CheckState& state) {
    using Kind = IsoMd5CheckState::Kind;
    switch (state.kind) {
        case Kind::NotStarted: return {0, 0};
        case Kind::Running: return {1, 0};
        case Kind::Valid: return {2, 1};
        case Kind::KnownDesync: return {2, 2};
        case Kind::Error: return {2, 3};
    }
    // Reached only for a kind value outside the enumerators, which reads as an error.
    return {2, 3};
}

void check_iso_md5(const SharedIsoMd5CheckState& state, const std::string& digest) {
    // The length test skips the search for any digest that is not 32 characters, since such a
    // digest can never equal a listed one.
    const bool known_desync =
        digest.size() == 32 && std::find(KNOWN_DESYNC_MD5S.begin(), KNOWN_DESYNC_MD5S.end(), digest) != KNOWN_DESYNC_MD5S.end();
    if (known_desync) {
        logging::warn(logging::GLISSO_EXT_ONLINE, "Potential desync ISO detected", logging::field("iso_md5_hash", digest));
        dolphin_integrations::add_osd_message(dolphin_integrations::OsdColor::Red,
                                              dolphin_integrations::OsdDuration::custom(20000), kDesyncMessage);
        set_iso_md5_check_state(state, IsoMd5CheckState{IsoMd5CheckState::Kind::KnownDesync, digest});
        return;
    }
    logging::info(logging::GLISSO_EXT_ONLINE, logging::field("iso_md5_hash", digest));
    set_iso_md5_check_state(state, IsoMd5CheckState{IsoMd5CheckState::Kind::Valid, digest});
}

common::Result<common::Fd> open_iso_for_md5(const std::filesystem::path& iso_path) {
    // O_NONBLOCK only for the open: opening a FIFO for reading otherwise waits for a writer, and
    // device teardown waits for this thread. md5_hex_of then refuses what is not a regular file.
    auto fd = TRY(common::Fd::open(iso_path, O_RDONLY | O_NONBLOCK));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK is cleared right after the open so that later reads block normally; if it cannot
    // be cleared, the open fails.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(common::Error::last_os_error());
    return fd;
}

common::Result<std::string> md5_hex_of(const common::Fd& file) {
    // A terminal is refused with its own message before the regular-file test.
    if (::isatty(file.get()) == 1) return std::unexpected(common::Error("refusing to hash an interactive console"));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(common::Error::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error("the disc image is not a regular file"));
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::unexpected(openssl_error("MD5 init"));
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    for (;;) {
        // Reads until read returns 0. EINTR retries the read, and any other error fails the hash.
        const ssize_t n = ::read(file.get(), buffer.get(), kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::Error::last_os_error());
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
            return std::unexpected(openssl_error("MD5 update"));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 is 16 bytes, so any other length is treated as a failure.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return std::unexpected(openssl_error("MD5 final"));
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte becomes two lower-case hex digits, high nibble first; for example, 0xAB gives
    // "ab".
    std::string hex(32, '0');
    for (unsigned int i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

// Running is published first, and each return path ends by setting Valid, KnownDesync or Error.
void iso_md5_hasher_thread(SharedIsoMd5CheckState state, std::string iso_path, std::string user_config_folder) {
    set_iso_md5_check_state(state, IsoMd5CheckState{IsoMd5CheckState::Kind::Running, {}});
    const std::filesystem::path cache_path = std::filesystem::path(user_config_folder) / iso_md5_cache::kFileName;
    if (auto cached = iso_md5_cache::lookup(cache_path, iso_path)) {
        logging::info(logging::GLISSO_EXT_ONLINE, "Loaded ISO MD5 hash from cache", logging::field("iso_md5_hash", *cached));
        check_iso_md5(state, *cached);
        return;
    }
    auto file = open_iso_for_md5(iso_path);
    if (!file) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to open ISO for MD5 hashing", logging::field("error", file.error().text()));
        set_iso_md5_check_state(state, IsoMd5CheckState{IsoMd5CheckState::Kind::Error, {}});
        return;
    }
    auto digest = md5_hex_of(*file);
    if (!digest) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to produce ISO MD5 Hash", logging::field("error", digest.error().text()));
        set_iso_md5_check_state(state, IsoMd5CheckState{IsoMd5CheckState::Kind::Error, {}});
        return;
    }
    // The digest is stored before it is checked, so a known-desync image is cached too. A failed
    // store only logs a warning, and the check still runs.
    iso_md5_cache::store(cache_path, iso_path, *digest);
    check_iso_md5(state, *digest);
}

}  // namespace game_reporter
