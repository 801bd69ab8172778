// The disc-image MD5 check: digests against `md5sum`, the hasher thread's way through the cache,
// what it refuses to read, the known-desync warning and the state's lock.

#include "game-reporter/iso_md5_check.h"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "game-reporter/iso_md5_cache.h"
#include "game-reporter/iso_md5_test_support.h"

namespace game_reporter {
namespace {

using Kind = IsoMd5CheckState::Kind;
using namespace game_reporter::test;

// The same 8 MiB as the hasher's one read buffer, so sizes around it and its multiples cross its
// read boundaries.
constexpr std::uint64_t kBuffer = std::uint64_t{8} << 20;
constexpr std::uint64_t kFullImageSize = 1459978240;  // a whole GameCube disc image

// Returns a failure as text rather than throwing, so a mismatch with `md5sum` shows the error text
// in the test's output.
std::string digest_of(const std::filesystem::path& path) {
    auto file = open_iso_for_md5(path);
    if (!file) return "open failed: " + file.error().text();
    auto digest = md5_hex_of(*file);
    return digest ? *digest : "hash failed: " + digest.error().text();
}

// Runs the thread body on the calling thread, so it returns only once the state is final.
IsoMd5CheckState run_hasher(const std::filesystem::path& iso, const std::filesystem::path& config) {
    auto state = make_iso_md5_check_state();
    iso_md5_hasher_thread(state, iso.string(), config.string());
    return read_iso_md5_check_state(state);
}

// The same for paths that might hold the thread forever: such a thread is left behind, the
// test fails at once.
std::optional<IsoMd5CheckState> run_hasher_within(const std::filesystem::path& iso, const std::filesystem::path& config,
                                                  std::chrono::seconds limit) {
    // The promise sits behind a shared pointer and the paths are captured by copy, so a detached
    // thread that outlives this call still owns everything it touches.
    auto done = std::make_shared<std::promise<IsoMd5CheckState>>();
    auto result = done->get_future();
    std::thread([=] { done->set_value(run_hasher(iso, config)); }).detach();
    // On timeout the thread keeps running; only the result is given up.
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Covers an empty file, short files, one byte either side of a buffer, exactly one and two
// buffers, and a few bytes past two.
TEST(IsoMd5, DigestsMatchMd5sumAroundTheBufferSize) {
    fakehost::TempDir dir;
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{55}, kBuffer - 1, kBuffer, kBuffer + 1,
                                     2 * kBuffer, 2 * kBuffer + 3}) {
        const std::filesystem::path path = std::filesystem::path(dir.path()) / ("image-" + std::to_string(size));
        // The size doubles as the seed, so each file holds different bytes.
        write_random_file(path, size, size);
        EXPECT_EQ(digest_of(path), md5sum_of(path)) << "size " << size;
        std::filesystem::remove(path);
    }
    // Checks the `md5sum` oracle itself on an empty input against a fixed digest.
    EXPECT_EQ(md5sum_of("/dev/null"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(IsoMd5, SparseFullSizeImageMatchesMd5sum) {
    fakehost::TempDir dir;
    // The image is sparse, so it needs far less room than its full size.
    if (!has_free_space(dir.path(), std::uint64_t{64} << 20))
        GTEST_SKIP() << "less than 64 MiB free next to " << dir.path();
    const std::filesystem::path path = std::filesystem::path(dir.path()) / "full.iso";
    {
        // Data only at the start, across one buffer boundary and at the very end; holes between.
        std::ofstream out(path, std::ios::binary);
        out << "GALE01";
        // 100 buffers is 838860800 bytes; the 8 bytes of "boundary" start 3 bytes before that and
        // end 5 bytes after it, so they cross a read boundary.
        out.seekp(static_cast<std::streamoff>(kBuffer * 100 - 3));
        out << "boundary";
        // The last 4 bytes end exactly at kFullImageSize, which the size check below depends on.
        out.seekp(static_cast<std::streamoff>(kFullImageSize - 4));
        out << "end!";
    }
    ASSERT_EQ(std::filesystem::file_size(path), kFullImageSize);
    EXPECT_EQ(digest_of(path), md5sum_of(path));
}

TEST(IsoMd5, StatesBecomeTheRecordsTwoWords) {
    struct Case {
        Kind kind;
        IsoMd5CheckWords words;
    };
    for (const Case& c : {Case{Kind::NotStarted, {0, 0}}, Case{Kind::Running, {1, 0}}, Case{Kind::Valid, {2, 1}},
                          Case{Kind::KnownDesync, {2, 2}}, Case{Kind::Error, {2, 3}}}) {
        // Only Valid gets a 32-digit digest, matching the header's rule that other kinds carry
        // none.
        const auto words = iso_md5_check_words(IsoMd5CheckState{c.kind, c.kind == Kind::Valid ? std::string(32, 'a') : ""});
        EXPECT_EQ(words.kind, c.words.kind) << static_cast<int>(c.kind);
        EXPECT_EQ(words.result, c.words.result) << static_cast<int>(c.kind);
    }
    // A fresh state reads as NotStarted, the 0/0 of the first row.
    EXPECT_EQ(read_iso_md5_check_state(make_iso_md5_check_state()).kind, Kind::NotStarted);
}

// First start: hashed and cached. Second start: the cached digest, although the bytes changed
// behind an unchanged time and size. A new time, then a new size: hashed again, entry rewritten.
TEST(IsoMd5Hasher, CachesTheDigestAndHashesAgainWhenTheImageChanges) {
    fakehost::TempDir dir;
    const std::filesystem::path iso = std::filesystem::path(dir.path()) / "game.iso";
    const std::filesystem::path config = std::filesystem::path(dir.path()) / "User" / "Config";
    const std::filesystem::path cache = config / "iso-cache";
    // 3 * 1024 * 1024 + 17 is 3145745, the size the cache entry is expected to hold.
    write_random_file(iso, 3 * 1024 * 1024 + 17, 1);
    // A fixed time makes the cache key exact and lets it be set back after rewriting the bytes.
    set_mtime(iso, 1700000000);
    const std::string first = md5sum_of(iso);

    {
        LogWatch log;
        const auto state = run_hasher(iso, config);
        EXPECT_EQ(state.kind, Kind::Valid);
        EXPECT_EQ(state.digest, first);
        EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: iso_md5_hash=\"" + first + "\" \n").size(), 1U);
        // A first start must hash, not report a cache hit.
        EXPECT_TRUE(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Loaded ISO MD5 hash from cache").empty());
        // The hasher writes the entry as an object with named fields, keyed by the image's path
        // string.
        EXPECT_EQ(gunzip_file(cache), R"({"entries":{")" + iso.string() + R"(":{"mtime_secs":1700000000,"size":3145745,"hash":")" +
                                          first + R"("}}})");
    }
    // Same size and time but other bytes: the cache cannot tell, which the next run relies on.
    write_random_file(iso, 3 * 1024 * 1024 + 17, 2);  // other bytes, same size
    set_mtime(iso, 1700000000);
    {
        LogWatch log;
        const auto state = run_hasher(iso, config);
        EXPECT_EQ(state.kind, Kind::Valid);
        EXPECT_EQ(state.digest, first) << "a cached digest is used without reading the image";
        EXPECT_EQ(lines_starting(log, "INFO[GLISSO_EXT_ONLINE]: message=Loaded ISO MD5 hash from cache iso_md5_hash=\"" + first + "\"")
                      .size(),
                  1U);
    }
    const std::string second = md5sum_of(iso);
    // Only the time changes here, which alone is enough to hash again.
    set_mtime(iso, 1700000001);
    EXPECT_EQ(run_hasher(iso, config).digest, second);
    EXPECT_NE(gunzip_file(cache).find(R"("mtime_secs":1700000001,"size":3145745,"hash":")" + second), std::string::npos);

    // Now only the size changes (1000 bytes, time unchanged), which is also enough.
    write_random_file(iso, 1000, 3);
    set_mtime(iso, 1700000001);
    const std::string third = md5sum_of(iso);
    EXPECT_EQ(run_hasher(iso, config).digest, third);
    EXPECT_NE(gunzip_file(cache).find(R"("mtime_secs":1700000001,"size":1000,"hash":")" + third), std::string::npos);
}

TEST(IsoMd5Hasher, AKnownDesyncDigestWarnsOnScreenInRed) {
    fakehost::TempDir dir;
    const std::filesystem::path iso = std::filesystem::path(dir.path()) / "bad.iso";
    write_random_file(iso, 4096, 4);
    set_mtime(iso, 1234567890);
    // Any entry of the list would do; the digest comes from the cache, not from the random bytes.
    const std::string known(KNOWN_DESYNC_MD5S[7]);
    write_gzip_file(std::filesystem::path(dir.path()) / "iso-cache",
                    R"({"entries":{")" + iso.string() + R"(":[1234567890,4096,")" + known + R"("]}})");
    LogWatch log;
    OsdWatch osd;
    // The config folder is the temp folder itself, where the cache file was just written.
    const auto state = run_hasher(iso, dir.path());
    EXPECT_EQ(state.kind, Kind::KnownDesync);
    EXPECT_EQ(state.digest, known);
    EXPECT_EQ(lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=Potential desync ISO detected iso_md5_hash=\"" + known + "\" \n").size(),
              1U);
    const auto shown = osd.records();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].text, "\n\nCAUTION: You are using an ISO that is known to cause desyncs");
    EXPECT_EQ(shown[0].argb, 0xFFFF0000U);
    EXPECT_EQ(shown[0].duration_ms, 20000U);
}

TEST(IsoMd5Hasher, OnlyExactThirtyTwoByteDigestsMatch) {
    const std::string known(KNOWN_DESYNC_MD5S[0]);
    // A digest one character too long, one too short, one whose first character differs, and an
    // empty one all stay Valid with the digest kept as given.
    for (const std::string& digest : {known + "0", known.substr(0, 31), std::string("E") + known.substr(1), std::string()}) {
        OsdWatch osd;
        auto state = make_iso_md5_check_state();
        check_iso_md5(state, digest);
        const auto now = read_iso_md5_check_state(state);
        EXPECT_EQ(now.kind, Kind::Valid) << digest;
        EXPECT_EQ(now.digest, digest);
        EXPECT_TRUE(osd.records().empty());
    }
    // Every one of the ten listed digests must match.
    for (const auto known_digest : KNOWN_DESYNC_MD5S) {
        auto state = make_iso_md5_check_state();
        check_iso_md5(state, std::string(known_digest));
        EXPECT_EQ(read_iso_md5_check_state(state).kind, Kind::KnownDesync) << known_digest;
    }
}

// What cannot be hashed ends as Error with its ERROR line, shows nothing and caches nothing;
// a FIFO without a writer and a terminal must not hold the thread.
TEST(IsoMd5Hasher, RefusesWhatIsNotARegularFile) {
    fakehost::TempDir dir;
    const std::filesystem::path root(dir.path());
    // No writer ever opens this FIFO, so a blocking open would hang here.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(root / "folder");
    int master = -1, slave = -1;
    char tty[256];
    // The pty's slave path is the terminal case.
    ASSERT_EQ(::openpty(&master, &slave, tty, nullptr, nullptr), 0);
    struct Case {
        std::string path;
        std::string line;
    };
    // The terminal is not a regular file either, yet it gets the console message, so that check
    // runs first.
    const Case cases[] = {
        {(root / "missing.iso").string(),
         "ERROR[GLISSO_EXT_ONLINE]: message=Unable to open ISO for MD5 hashing error=\"No such file or directory (os error 2)\" \n"},
        {(root / "fifo").string(),
         "ERROR[GLISSO_EXT_ONLINE]: message=Unable to produce ISO MD5 Hash error=\"the disc image is not a regular file\" \n"},
        {(root / "folder").string(),
         "ERROR[GLISSO_EXT_ONLINE]: message=Unable to produce ISO MD5 Hash error=\"the disc image is not a regular file\" \n"},
        {"/dev/zero",
         "ERROR[GLISSO_EXT_ONLINE]: message=Unable to produce ISO MD5 Hash error=\"the disc image is not a regular file\" \n"},
        {tty, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to produce ISO MD5 Hash error=\"refusing to hash an interactive console\" \n"},
    };
    for (const Case& c : cases) {
        LogWatch log;
        OsdWatch osd;
        // Each case must finish within 30 seconds, or the case fails instead of hanging the suite.
        const auto finished = run_hasher_within(c.path, root, std::chrono::seconds(30));
        ASSERT_TRUE(finished) << c.path << " holds the hasher thread";
        const auto& state = *finished;
        EXPECT_EQ(state.kind, Kind::Error) << c.path;
        EXPECT_EQ(state.digest, "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.path;
        EXPECT_TRUE(osd.records().empty());
    }
    // The config folder is the temp folder, so no refused case may have left a cache file there.
    EXPECT_FALSE(std::filesystem::exists(root / "iso-cache"));
    ::close(master);
    ::close(slave);
}

// A holder that failed fatally poisons the lock: writers keep the old state, readers see Error.
TEST(IsoMd5State, APoisonedLockIsLoggedAndReadsAsError) {
    auto state = make_iso_md5_check_state();
    set_iso_md5_check_state(state, IsoMd5CheckState{Kind::Valid, std::string(32, 'b')});
    // Unwind mode makes `common::fatal` throw `common::Panic`, so the thread can catch it and exit
    // while the lock is left poisoned.
    common::set_fatal_mode(common::FatalMode::Unwind);
    const auto quiet = common::take_panic_hook();
    // Silences panic reports during the deliberate failure; the earlier hook is put back after the
    // join.
    common::set_panic_hook([](const common::PanicReport&) {});
    std::thread([&] {
        try {
            auto guard = state->lock();
            common::fatal("failed while holding the lock");
        } catch (const common::Panic&) {
        }
    }).join();
    common::set_panic_hook(quiet);
    ASSERT_TRUE(state->is_poisoned());

    LogWatch log;
    // This write is refused and logs, and the earlier Valid stays in the lock, but the read below
    // still reports Error.
    set_iso_md5_check_state(state, IsoMd5CheckState{Kind::KnownDesync, std::string(32, 'c')});
    const auto read = read_iso_md5_check_state(state);
    EXPECT_EQ(read.kind, Kind::Error);
    EXPECT_EQ(read.digest, "");
    const std::string line =
        "ERROR[GLISSO_EXT_ONLINE]: message=Unable to lock iso_md5_check_state error=\"poisoned lock: another task failed inside\" \n";
    // One ERROR line from the refused write and one from the read.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace game_reporter
